// The list of what went where: CSV read back by Python's csv module (a
// reader that is not ours), JSON, similarities within groups, and a list
// file that never replaces a file it did not write.
#include "core/clip_list.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/fileio.hpp"
#include "support/test_support.hpp"

using ostrel::test::read_csv;
using ostrel::test::TempDir;
using ostrel::test::write_text;
namespace core = ostrel::core;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The first row puts a value in every column, with the ones that are hard to carry in CSV: a
// comma, quotes, a line break, a leading equals sign. The second sets only folder, name and
// length, so it shows how unset fields come out. The CSV and JSON tests spell out the results, so
// a value changed here must be changed there too.
std::vector<core::ListRow> sample_rows() {
    core::ListRow a;
    a.folder = "天空";
    a.group = "天空, 清晨";
    a.file = "天空_001_wide.mp4";
    a.orig = "=HYPERLINK(\"x\").mp4";
    a.tag = "wide";
    a.pick = true;
    a.prompt = "a \"quoted\" line,\nand a second line";
    a.seconds = 2.5;
    a.width = 1920;
    a.height = 1080;
    // More digits than a list keeps: similarities come out with four decimals (0.8123) and quality
    // with two, where 0.8264 must round up to 0.83 and not be cut to 0.82.
    a.sim_min = 0.812345;
    a.sim_mean = 0.9;
    a.quality = 0.8264;
    core::ListRow b;
    b.folder = "组_2";
    b.orig = "-lonely take.mov";
    b.seconds = 3.0;
    return {a, b};
}

TEST(ClipList, CsvReadsBackCellForCell) {
    TempDir d;
    const std::string text = core::list_csv(sample_rows());
    EXPECT_TRUE(text.starts_with("\xEF\xBB\xBF")) << "a byte order mark, so spreadsheet programs read UTF-8";
    // The sample prompt holds a bare line feed only, so this pair can come only from the ends of
    // rows.
    EXPECT_NE(text.find("\r\n"), std::string::npos);
    write_text(d / "list.csv", text);

    const auto rows = read_csv(d / "list.csv");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], core::list_columns());
    // Spelled out as well, because the comparison with list_columns() alone would still pass if a
    // column were renamed or moved.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"组文件夹", "组名", "素材库文件名", "原文件名", "标注", "选中", "提示词",
                                                 "时长(秒)", "分辨率", "组内最低相似度", "组内平均相似度", "画质"}));
    // Names and prompts come back exactly, formula-like and quoted ones included.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"天空", "天空, 清晨", "天空_001_wide.mp4", "=HYPERLINK(\"x\").mp4", "wide",
                                                 "是", "a \"quoted\" line,\nand a second line", "2.5", "1920 × 1080",
                                                 "0.8123", "0.9", "0.83"}));
    // Unset values give empty cells, not zeros; only the pick is still written, as 否, and 3.0
    // seconds loses its decimals.
    EXPECT_EQ(rows[2], (std::vector<std::string>{"组_2", "", "", "-lonely take.mov", "", "否", "", "3", "", "", "", ""}));
}

// Same rows and rounding as in the CSV, but typed: the pick is a boolean, numbers stay numbers and
// an absent measure is null.
TEST(ClipList, Json) {
    const json j = core::list_json(sample_rows());
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["原文件名"], "=HYPERLINK(\"x\").mp4");
    EXPECT_EQ(j[0]["选中"], true);
    EXPECT_EQ(j[0]["时长(秒)"], 2.5);
    EXPECT_EQ(j[0]["分辨率"], "1920 × 1080");
    EXPECT_EQ(j[0]["组内最低相似度"], 0.8123);
    EXPECT_EQ(j[1]["选中"], false);
    EXPECT_TRUE(j[1]["组内平均相似度"].is_null());
    EXPECT_EQ(j[0]["画质"], 0.83);
    EXPECT_TRUE(j[1]["画质"].is_null());
    // The order of keys can be compared only because json here is ordered_json; the plain type
    // would sort them.
    std::vector<std::string> keys;
    for (const auto& [k, v] : j[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, core::list_columns());
    EXPECT_EQ(json::parse(core::list_json_text(sample_rows())), j);
}

TEST(ClipList, SimilarityWithinGroups) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Clips 0-2 form one group, 3 is alone, 4-5 another group whose only
    // pair cannot be compared.
    const double m[6][6] = {{1, .9, .6, .1, 0, 0}, {.9, 1, .7, .2, 0, 0}, {.6, .7, 1, .3, 0, 0},
                            {.1, .2, .3, 1, 0, 0}, {0, 0, 0, 0, 1, nan}, {0, 0, 0, 0, nan, 1}};
    // The result has one optional pair per clip, indexed by clip and not by group: the lowest and
    // the mean similarity to the other members of its group.
    const auto v = core::within_group_similarity({{0, 1, 2}, {3}, {4, 5}}, 6,
                                                 [&](size_t i, size_t j) { return m[i][j]; });
    ASSERT_EQ(v.size(), 6u);
    // Stops the test here if a value is absent, since the lines below dereference all three.
    ASSERT_TRUE(v[0] && v[1] && v[2]);
    // Clip 0 meets .9 and .6: lowest .6, mean .75. Its own 1 on the diagonal is left out; counted
    // in, it would lift the mean to about .83.
    EXPECT_DOUBLE_EQ(v[0]->first, .6);
    EXPECT_DOUBLE_EQ(v[0]->second, .75);
    EXPECT_DOUBLE_EQ(v[1]->first, .7);
    EXPECT_DOUBLE_EQ(v[1]->second, .8);
    EXPECT_DOUBLE_EQ(v[2]->first, .6);
    EXPECT_FALSE(v[3]);
    // The pair's only similarity is NaN, so both clips get no value, just like the lone clip 3,
    // and NaN never reaches a list.
    EXPECT_FALSE(v[4]);
    EXPECT_FALSE(v[5]);
}

TEST(ClipList, WritesOnlyOverItsOwnLists) {
    TempDir d;
    const std::string csv = core::list_csv(sample_rows());
    const std::string js = core::list_json_text(sample_rows());
    struct Case {
        const char* what;
        std::string before;  // "" : no file
        std::string text;
        // False means that the call must throw and leave the earlier bytes in place.
        bool written;
    };
    const std::vector<Case> cases = {
        {"a new file", "", csv, true},
        {"a list written earlier", core::list_csv({}), csv, true},
        {"a JSON list written earlier", core::list_json_text({}), js, true},
        // Written by a build whose lists ended with the similarities.
        {"a list of the earlier columns", "\xEF\xBB\xBF组文件夹,组名,素材库文件名,原文件名,标注,选中,提示词,时长(秒),分辨率,"
                                          "组内最低相似度,组内平均相似度\r\n组01,,,a.mp4,,否,,2,,,\r\n", csv, true},
        {"the same header with a column of the user's", "\xEF\xBB\xBF组文件夹,组名,素材库文件名,原文件名,标注,选中,提示词,时长(秒),"
                                                       "分辨率,组内最低相似度,组内平均相似度,我的备注\r\n", csv, false},
        {"the user's own table", "名称,数量\r\n苹果,3\r\n", csv, false},
        {"a JSON file of another kind", R"([{"name": "x"}])", js, false},
    };
    for (const auto& c : cases) {
        const fs::path f = d / "素材清单.csv";
        // All cases share one path, so the file left by the previous case has to go first;
        // removing an absent file is no error.
        fs::remove(f);
        if (!c.before.empty()) write_text(f, c.before);
        if (c.written) {
            EXPECT_NO_THROW(core::write_list_file(f, c.text)) << c.what;
            EXPECT_EQ(core::read_file(f), c.text) << c.what;
        } else {
            EXPECT_THROW(core::write_list_file(f, c.text), std::runtime_error) << c.what;
            EXPECT_EQ(core::read_file(f), c.before) << c.what << ": the file is as it was";
        }
    }
    // A link of the list's name is neither followed nor replaced.
    write_text(d / "target.csv", core::list_csv({}));
    fs::remove(d / "link.csv");
    // The target holds a list that could be replaced under its own name, so the refusal can come
    // only from the link. It has no rows while the new text has two, so writing through the link
    // would show.
    fs::create_symlink(d / "target.csv", d / "link.csv");
    EXPECT_THROW(core::write_list_file(d / "link.csv", csv), std::runtime_error);
    EXPECT_EQ(core::read_file(d / "target.csv"), core::list_csv({}));
}

}  // namespace
