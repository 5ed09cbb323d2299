// After grouping: the pick kept in each clip record, prompts read at
// ingestion, exports of picks only, and the list of what went where
// ("素材清单.csv"), read back with Python's csv module.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/clip_list.hpp"
#include "core/fileio.hpp"
#include "open_project_fixture.hpp"
#include "webgui/workspace/board_tools.hpp"
#include "webgui/workspace/clip_list.hpp"

namespace ostrel::wstest {
namespace {

json clip(const std::string& id, std::optional<bool> pick = std::nullopt, const std::string& tag = "",
          const std::string& prompt = "") {
    json c{{"id", id}, {"tag", tag}, {"prompt", prompt}};
    if (pick) c["pick"] = *pick;
    return c;
}

json grp(const std::string& name, std::vector<json> clips) {
    return json{{"name", name}, {"note", ""}, {"prompt", ""}, {"clips", clips}};
}

class AfterGrouping : public ::testing::Test {
protected:
    // A stand-in clip file at the top of the source folder with a fresh record.
    void add(const std::string& orig, int seconds = 2) {
        test::write_text(p.src / orig, "content of " + orig);
        p.b->meta[orig] = json{{"sig", "0123456789abcdef"}, {"rel", orig}, {"committed", false},
                               {"isNew", false}, {"tag", ""}, {"prompt", ""}, {"frame", 0},
                               {"seconds", seconds}, {"cols", 1}, {"aspect", 0.5625}};
    }
    json stored(const std::string& orig) {
        return json::parse(core::read_file(p.state_file()).value_or("{}"))["meta"][orig];
    }
    // The rows of a list file keyed by original file name (header left out).
    std::map<std::string, std::vector<std::string>> rows_by_orig(const fs::path& file) {
        const auto rows = test::read_csv(file);
        EXPECT_FALSE(rows.empty());
        if (!rows.empty()) {
            EXPECT_EQ(rows[0], core::list_columns());
        }
        std::map<std::string, std::vector<std::string>> out;
        for (size_t i = 1; i < rows.size(); ++i) out[rows[i].at(3)] = rows[i];
        return out;
    }

    OpenProject p{"样片"};
};

TEST_F(AfterGrouping, PickIsAnExtraKeyOfTheRecord) {
    add("a.mp4");
    struct Step {
        const char* what;
        json pick;  // the BoardClip's "pick"; null: left out
        json stored;  // the record's "pick" after saving; null: no such key
    };
    const std::vector<Step> steps = {
        {"never picked: no key", nullptr, nullptr},
        {"unpicked before any pick: still no key", false, nullptr},
        {"picked", true, true},
        {"a board without picks leaves the pick as it was", nullptr, true},
        {"unpicked", false, false},
    };
    for (const auto& s : steps) {
        json c{{"id", "a.mp4"}};
        if (!s.pick.is_null()) c["pick"] = s.pick;
        ASSERT_EQ(p.call("save_state", json::array({json::array({grp("G", {c})})}))["ok"], true) << s.what;
        const json rec = stored("a.mp4");
        EXPECT_EQ(rec.contains("pick") ? rec["pick"] : json(nullptr), s.stored) << s.what;
        // The ten members stay first and in their order.
        EXPECT_EQ(rec.begin().key(), "sig");
        const json item = p.call("current_payload")["groups"][0]["items"][0];
        EXPECT_EQ(item["pick"], s.stored == true) << s.what;
    }
    // A pick that is no true or false fails the call and changes nothing.
    const std::string before = core::read_file(p.state_file()).value();
    EXPECT_THROW(p.call("save_state", json::array({json::array({grp("G", {json{{"id", "a.mp4"}, {"pick", "yes"}}})})})),
                 PageFault);
    EXPECT_EQ(core::read_file(p.state_file()).value(), before);
}

TEST_F(AfterGrouping, PickStaysThroughReGroupingReopeningAndExport) {
    const std::vector<std::string> origs = {"a.mp4", "b.mp4", "c.mp4"};
    auto fingerprints = [&] {
        for (size_t i = 0; i < origs.size(); ++i) {
            Fingerprint f = Fingerprint::Zero(3, 8);
            for (int r = 0; r < 3; ++r) f(r, 0) = 1.0f, f(r, static_cast<int>(i) + 1) = 0.3f;
            p.b->fp[origs[i]] = f;
        }
    };
    for (const auto& o : origs) add(o);
    fingerprints();
    ASSERT_EQ(p.call("save_state", json::array({json::array({grp("G", {clip("a.mp4", true), clip("b.mp4", false),
                                                                      clip("c.mp4", true)})})}))["ok"],
              true);
    auto picks = [](const json& payload) {
        std::vector<std::string> out;
        for (const auto& g : payload.at("groups"))
            for (const auto& it : g.at("items"))
                if (it.at("pick") == true) out.push_back(it.at("id").get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> want = {"a.mp4", "c.mp4"};
    EXPECT_EQ(picks(p.call("recluster", json::array({1.0}))), want) << "re-grouping";
    EXPECT_EQ(picks(p.call("recluster", json::array({-1.0}))), want) << "re-grouping";
    p.reopen();
    fingerprints();
    const json board = p.call("current_payload");
    EXPECT_EQ(picks(board), want) << "reopening";
    // The page sends the board with its picks; an export keeps them.
    json groups = json::array();
    for (const auto& g : board["groups"]) {
        std::vector<json> clips;
        for (const auto& it : g["items"]) clips.push_back(clip(it["id"], it["pick"].get<bool>()));
        groups.push_back(grp("", clips));
    }
    ASSERT_EQ(p.call("apply", json::array({groups}))["count"], 3);
    EXPECT_EQ(picks(p.call("current_payload")), want) << "export";
    EXPECT_EQ(stored("a.mp4")["pick"], true);
    EXPECT_EQ(stored("a.mp4")["committed"], true);
    EXPECT_FALSE(stored("b.mp4").contains("pick"));
}

TEST_F(AfterGrouping, FactsGoIntoTheRecordAndNeverReplaceTheUsersPrompt) {
    core::ClipFacts facts;
    facts.probed = true;
    facts.width = 1920;
    facts.height = 1080;
    facts.duration = 4.5;
    facts.prompt = core::FoundPrompt{"from the generator", "tag:comment"};
    struct Case {
        const char* what;
        json prompt_before;
        std::string prompt_after;
        bool has_from;
    };
    const std::vector<Case> cases = {
        {"no prompt yet", "", "from the generator", true},
        {"no prompt member", nullptr, "from the generator", true},
        {"the user's prompt", "mine", "mine", false},
    };
    for (const auto& c : cases) {
        json rec{{"sig", "x"}};
        if (!c.prompt_before.is_null()) rec["prompt"] = c.prompt_before;
        record_clip_facts(rec, facts);
        EXPECT_EQ(rec["prompt"], c.prompt_after) << c.what;
        EXPECT_EQ(rec.contains("prompt_from"), c.has_from) << c.what;
        EXPECT_EQ(rec["width"], 1920);
        EXPECT_EQ(rec["height"], 1080);
        EXPECT_EQ(rec["duration"], 4.5);
    }
}

TEST_F(AfterGrouping, PromptSourceHoldsUntilThePromptChanges) {
    add("a.mp4");
    p.b->meta["a.mp4"]["prompt"] = "generated";
    p.b->meta["a.mp4"]["prompt_from"] = "file:a.txt";
    auto save = [&](const std::string& prompt) {
        p.call("save_state", json::array({json::array({grp("G", {clip("a.mp4", std::nullopt, "", prompt)})})}));
        return p.call("current_payload")["groups"][0]["items"][0];
    };
    EXPECT_EQ(save("generated")["promptFrom"], "file:a.txt");
    const json changed = save("the user's own words");
    EXPECT_FALSE(changed.contains("promptFrom"));
    EXPECT_FALSE(stored("a.mp4").contains("prompt_from"));
    EXPECT_FALSE(save("generated").contains("promptFrom"));  // typed back: the user's text now
}

TEST_F(AfterGrouping, ExportWritesTheListAtTheLibrarysTop) {
    add("a.mp4", 3);
    add("b.mp4");
    add("c, d.mp4");
    const json first = json::array({grp("天空", {clip("a.mp4", true, "wide", " 晨光 "), clip("b.mp4")}),
                                    grp("", {clip("c, d.mp4")})});
    ASSERT_EQ(p.call("apply", json::array({first}))["count"], 3);
    const fs::path list = p.lib() / core::LIST_FILE;
    ASSERT_TRUE(fs::exists(list));
    EXPECT_TRUE(core::read_file(list)->starts_with("\xEF\xBB\xBF"));
    auto rows = rows_by_orig(list);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows["a.mp4"], (std::vector<std::string>{"天空", "天空", "天空_001_wide.mp4", "a.mp4", "wide", "是", "晨光",
                                                      "3", "", "", "", ""}));
    EXPECT_EQ(rows["b.mp4"][2], "天空_002.mp4");
    EXPECT_EQ(rows["b.mp4"][5], "否");
    EXPECT_EQ(rows["c, d.mp4"][0], "组_2");
    EXPECT_EQ(rows["c, d.mp4"][2], "组_2_001.mp4");

    // An incremental export lists the clips already in the library under
    // their files there, and the new ones.
    add("e.mp4");
    const json second = json::array({grp("天空改名", {clip("a.mp4", true, "wide"), clip("b.mp4"), clip("e.mp4")}),
                                     grp("", {clip("c, d.mp4")})});
    ASSERT_EQ(p.call("apply", json::array({second}))["count"], 1);
    rows = rows_by_orig(list);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows["a.mp4"][0], "天空");
    EXPECT_EQ(rows["a.mp4"][1], "天空改名");
    EXPECT_EQ(rows["a.mp4"][2], "天空_001_wide.mp4");
    EXPECT_EQ(rows["e.mp4"][0], "天空改名");
    EXPECT_EQ(rows["e.mp4"][2], "天空改名_003.mp4");
    for (const auto& [orig, row] : rows) EXPECT_TRUE(fs::exists(p.lib() / row[0] / row[2])) << orig;

    // A full rebuild writes the list afresh; the old one is not kept beside it.
    const json r = p.call("apply_full", json::array({second}));
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["kept"], json::array());
    EXPECT_EQ(rows_by_orig(list)["a.mp4"][2], "天空改名_001_wide.mp4");
}

TEST_F(AfterGrouping, ExportOfPicksOnly) {
    for (const char* n : {"a1.mp4", "a2.mp4", "a3.mp4", "b1.mp4", "b2.mp4"}) add(n);
    const json board = json::array({grp("A", {clip("a1.mp4", false), clip("a2.mp4", true), clip("a3.mp4", false)}),
                                    grp("B", {clip("b1.mp4", false), clip("b2.mp4", false)})});
    const json r = p.call("apply", json::array({board, "copy", true}));
    ASSERT_EQ(r["count"], 3) << r.dump();
    // The pick keeps the number of its place in the group, as a full export
    // names it: the same name is the same take in both kinds of export.
    EXPECT_TRUE(fs::exists(p.lib() / "A" / "A_002.mp4"));
    EXPECT_EQ(core::read_file(p.lib() / "A" / "A_002.mp4"), "content of a2.mp4");
    EXPECT_FALSE(fs::exists(p.lib() / "A" / "A_001.mp4"));
    EXPECT_TRUE(fs::exists(p.lib() / "B" / "B_002.mp4"));  // no pick: the whole group
    EXPECT_EQ(p.b->meta["a1.mp4"]["committed"], false);
    EXPECT_EQ(p.b->meta["a2.mp4"]["committed"], true);
    auto rows = rows_by_orig(p.lib() / core::LIST_FILE);
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.count("a1.mp4"), 0u);
    // Unpicked takes stay on the board and in the project.
    EXPECT_EQ(board_names(p.call("current_payload"))[0].size(), 3u);

    // Picking another take and exporting picks only again adds just that one.
    json more = board;
    more[0]["clips"][0]["pick"] = true;
    ASSERT_EQ(p.call("apply", json::array({more, "copy", true}))["count"], 1);
    EXPECT_EQ(core::read_file(p.lib() / "A" / "A_001.mp4"), "content of a1.mp4");

    // A full rebuild of picks only: the unpicked takes exported earlier are
    // left out of the board, their files stay in the library.
    add("a4.mp4");
    json again = more;
    again[0]["clips"].push_back(clip("a4.mp4", false));
    // An export of everything: the unpicked a3 and a4 join the library.
    ASSERT_EQ(p.call("apply", json::array({again}))["count"], 2);
    const json full = p.call("apply_full", json::array({again, "copy", true}));
    ASSERT_TRUE(full.contains("ok")) << full.dump();
    EXPECT_EQ(full["count"], 4);
    EXPECT_EQ(core::read_file(p.lib() / "A" / "A_001.mp4"), "content of a1.mp4");
    EXPECT_EQ(core::read_file(p.lib() / "A" / "A_002.mp4"), "content of a2.mp4");
    EXPECT_EQ(full["kept"], (json{"A/A_003.mp4", "A/A_004.mp4"}));
    EXPECT_EQ(core::read_file(p.lib() / "A" / "A_004.mp4"), "content of a4.mp4");
    rows = rows_by_orig(p.lib() / core::LIST_FILE);
    EXPECT_EQ(rows.count("a3.mp4") + rows.count("a4.mp4"), 0u);
    EXPECT_EQ(rows.size(), 4u);
}

// Byte-identical copies ("完全相同") are exported once: the copy already in
// the library, else the first on the board; the others stay where they are,
// keep their records and are named in the result. The numbers of the takes
// around them stay those of their places.
TEST_F(AfterGrouping, IdenticalCopiesAreExportedOnce) {
    for (const char* n : {"a.mp4", "a copy.mp4", "b.mp4", "c.mp4", "c again.mp4"}) add(n);
    test::write_text(p.src / "a copy.mp4", "content of a.mp4");
    test::write_text(p.src / "c again.mp4", "content of c.mp4");
    for (const char* n : {"a.mp4", "a copy.mp4", "b.mp4", "c.mp4", "c again.mp4"})
        p.b->meta[n]["hash"] = content_hash(p.src / n).value();
    // c is in the library already; its copy comes first on the board.
    ASSERT_EQ(p.call("apply", json::array({json::array({grp("C", {clip("c.mp4")})}), "copy"}))["count"], 1);
    const json board = json::array({grp("A", {clip("a.mp4"), clip("a copy.mp4"), clip("b.mp4")}),
                                    grp("C", {clip("c again.mp4"), clip("c.mp4")})});
    const json r = p.call("apply", json::array({board, "move"}));
    ASSERT_EQ(r["count"], 2) << r.dump();
    EXPECT_EQ(r["copies"], (json{{{"orig", "a copy.mp4"}, {"same_as", "a.mp4"}}, {{"orig", "c again.mp4"}, {"same_as", "c.mp4"}}}));
    EXPECT_EQ(core::read_file(p.lib() / "A" / "A_001.mp4"), "content of a.mp4");
    EXPECT_FALSE(fs::exists(p.lib() / "A" / "A_002.mp4"));
    EXPECT_EQ(core::read_file(p.lib() / "A" / "A_003.mp4"), "content of b.mp4");
    EXPECT_EQ(core::read_file(p.src / "a copy.mp4"), "content of a.mp4") << "left where it was";
    EXPECT_TRUE(fs::exists(p.src / "c again.mp4"));
    EXPECT_EQ(p.b->meta["a copy.mp4"]["committed"], false);
    EXPECT_EQ(rows_by_orig(p.lib() / core::LIST_FILE).count("a copy.mp4"), 0u);
    // A full rebuild exports each set once as well.
    const json full = p.call("apply_full", json::array({board, "copy"}));
    ASSERT_TRUE(full.contains("ok")) << full.dump();
    EXPECT_EQ(full["count"], 3);
    EXPECT_EQ(full["copies"].size(), 2u);
}

TEST_F(AfterGrouping, ListedSimilarityIsToEveryTakeOfTheGroup) {
    // Fingerprints put in directly: three takes of one shot and one other
    // clip, 8 values wide, every row along one direction plus some of another.
    auto fingerprint = [](int dir, int other, float mix) {
        Fingerprint f = Fingerprint::Zero(3, 8);
        for (int r = 0; r < 3; ++r) {
            f(r, dir) = 1.0f;
            f(r, other) += mix;
        }
        return f;
    };
    const std::vector<std::pair<std::string, Fingerprint>> clips = {
        {"a1.mp4", fingerprint(0, 1, 0.2f)}, {"a2.mp4", fingerprint(0, 2, 0.5f)},
        {"a3.mp4", fingerprint(0, 3, 0.9f)}, {"b1.mp4", fingerprint(4, 5, 0.1f)}};
    for (const auto& [orig, f] : clips) {
        add(orig);
        p.b->fp[orig] = f;
    }
    const json board = json::array({grp("A", {clip("a1.mp4", true), clip("a2.mp4", false), clip("a3.mp4", false)}),
                                    grp("B", {clip("b1.mp4")})});
    // a1's lowest and mean similarity to a2 and a3, as the board measures them now.
    auto a1_now = [&] {
        const auto sim = p.b->_sim({"a1.mp4", "a2.mp4", "a3.mp4"});
        EXPECT_TRUE(sim.has_value());
        if (!sim) return std::pair{0.0, 0.0};
        return std::pair{std::min((*sim)(0, 1), (*sim)(0, 2)), ((*sim)(0, 1) + (*sim)(0, 2)) / 2};
    };
    auto expect_a1 = [&](const fs::path& file, std::pair<double, double> want, const char* what) {
        auto rows = rows_by_orig(file);
        ASSERT_EQ(rows.count("a1.mp4"), 1u) << what;
        ASSERT_NE(rows["a1.mp4"].at(9), "") << what << ": no similarity listed";
        EXPECT_NEAR(std::stod(rows["a1.mp4"].at(9)), want.first, 5e-5) << what;
        EXPECT_NEAR(std::stod(rows["a1.mp4"].at(10)), want.second, 5e-5) << what;
        EXPECT_EQ(rows["b1.mp4"].at(9), "") << what << ": alone in its group";
    };
    // The pick alone goes to the library; its similarity is still to the
    // takes left on the board (measured when the export was planned).
    const auto before = a1_now();
    ASSERT_EQ(p.call("apply", json::array({board, "copy", true}))["count"], 2);
    EXPECT_EQ(rows_by_orig(p.lib() / core::LIST_FILE).count("a2.mp4"), 0u);
    expect_a1(p.lib() / core::LIST_FILE, before, "export of picks only");
    ASSERT_EQ(p.call("save_clip_list", json::array({board, "csv", nullptr}))["ok"], true);
    expect_a1(p.src / "素材清单.csv", a1_now(), "list of the board");
}

TEST_F(AfterGrouping, SaveTheListOfTheBoard) {
    add("a.mp4");
    add("b.mp4");
    const json board = json::array({grp("G", {clip("a.mp4", true, "t", "p"), clip("b.mp4")})});
    ASSERT_EQ(p.call("apply", json::array({json::array({grp("G", {clip("a.mp4")})})}))["count"], 1);

    // Into the source folder by default; a clip not yet exported has no file in the library.
    json r = p.call("save_clip_list", json::array({board, "csv", nullptr}));
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["path"], (p.src / "素材清单.csv").string());
    EXPECT_EQ(r["count"], 2);
    auto rows = rows_by_orig(p.src / "素材清单.csv");
    EXPECT_EQ(rows["a.mp4"][2], "G_001.mp4");
    EXPECT_EQ(rows["a.mp4"][5], "是");
    EXPECT_EQ(rows["b.mp4"][0], "G");
    EXPECT_EQ(rows["b.mp4"][2], "");

    // Saved again: the earlier list is replaced. JSON beside it.
    r = p.call("save_clip_list", json::array({board, "csv", ""}));
    EXPECT_EQ(r["path"], (p.src / "素材清单.csv").string());
    r = p.call("save_clip_list", json::array({board, "json", p.src.string()}));
    const json listed = json::parse(core::read_file(p.src / "素材清单.json").value());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["原文件名"], "a.mp4");
    EXPECT_EQ(listed[0]["选中"], true);

    // A file of the user's with the list's name is kept; the list takes the next name.
    const fs::path other = p.root / "other";
    test::write_text(other / "素材清单.csv", "mine");
    r = p.call("save_clip_list", json::array({board, "csv", other.string()}));
    EXPECT_EQ(r["path"], (other / "素材清单_2.csv").string());
    EXPECT_EQ(core::read_file(other / "素材清单.csv"), "mine");

    EXPECT_TRUE(p.call("save_clip_list", json::array({board, "csv", (p.root / "nowhere").string()})).contains("error"));
    EXPECT_TRUE(p.call("save_clip_list", json::array({board, "csv", "relative/folder"})).contains("error"));
}

}  // namespace
}  // namespace ostrel::wstest
