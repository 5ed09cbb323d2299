// Export into the library folder, on real files in temporary folders. The
// clip files here are small stand-ins: an export only copies and moves them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "core/fileio.hpp"
#include "open_project_fixture.hpp"

namespace ostrel::wstest {
namespace {

json clip(const std::string& id, const std::string& tag = "", const std::string& prompt = "") {
    json c{{"id", id}};
    if (!tag.empty()) c["tag"] = tag;
    if (!prompt.empty()) c["prompt"] = prompt;
    return c;
}

json grp(const json& name, std::vector<json> clips, const std::string& note = "",
         const std::string& prompt = "") {
    json g = json::object();
    if (!name.is_null()) g["name"] = name;
    g["note"] = note;
    g["prompt"] = prompt;
    g["clips"] = clips;
    return g;
}

class Export : public ::testing::Test {
protected:
    // A clip file at the top of the source folder with a fresh record.
    void add(const std::string& orig, int seconds = 2) {
        test::write_text(p.src / orig, "content of " + orig);
        record(orig, orig, false, false, seconds);
    }
    void record(const std::string& orig, const std::string& rel, bool committed, bool is_new,
                int seconds = 2) {
        p.b->meta[orig] = json{{"sig", "0123456789abcdef"}, {"rel", rel}, {"committed", committed},
                               {"isNew", is_new}, {"tag", ""}, {"prompt", ""}, {"frame", 0},
                               {"seconds", seconds}, {"cols", 1}, {"aspect", 0.5625}};
    }
    std::string read(const fs::path& path) { return core::read_file(path).value_or("<missing>"); }
    fs::path rel_of(const std::string& orig) { return p.src / p.b->meta[orig]["rel"].get<std::string>(); }

    OpenProject p{"样片"};
};

std::vector<std::string> relative_dsts(const ExportPlan& plan) {
    std::vector<std::string> out;
    for (const auto& a : plan.actions) out.push_back(a.dst.lexically_relative(plan.output).generic_string());
    return out;
}

TEST_F(Export, FolderAndFileNames) {
    for (const char* n : {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4", "f.mp4"}) add(n);
    test::write_text(p.src / "A.MOV", "upper");
    record("A.MOV", "A.MOV", false, false);
    struct Case {
        const char* what;
        json board;
        std::vector<std::string> dsts;
    };
    const std::vector<Case> cases = {
        {"three groups named Shot",
         json::array({grp("Shot", {clip("a.mp4")}), grp("Shot", {clip("b.mp4")}), grp("Shot", {clip("c.mp4")})}),
         {"Shot/Shot_001.mp4", "Shot_2/Shot_2_001.mp4", "Shot_3/Shot_3_001.mp4"}},
        {"a named 组_2 before an unnamed second group",
         json::array({grp("组_2", {clip("a.mp4")}), grp(nullptr, {clip("b.mp4")})}),
         {"组_2/组_2_001.mp4", "组_2_2/组_2_2_001.mp4"}},
        {"a name made only of removed characters",
         json::array({grp("a", {}), grp(" ?*:/ ", {clip("a.mp4")})}), {"组_2/组_2_001.mp4"}},
        {"tag and upper-case suffix", json::array({grp("Sky", {clip("A.MOV", "wide")})}), {"Sky/Sky_001_wide.mov"}},
        {"clips without a record or a file use up no or their number",
         json::array({grp("G", {clip("ghost.mp4"), clip("a.mp4"), clip("nofile.mp4"), clip("b.mp4")})}),
         {"G/G_001.mp4", "G/G_003.mp4"}},
    };
    record("nofile.mp4", "nofile.mp4", false, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(relative_dsts(p.b->_plan_export(c.board, false, {})), c.dsts);
    }
}

TEST_F(Export, TheThousandthClipHasAFourDigitNumber) {
    std::vector<json> clips;
    for (int i = 1; i <= 1000; ++i) {
        std::string id = "c";
        id += std::to_string(i);
        id += ".mp4";
        record(id, id, false, false);  // no files: skipped, numbers used up
        clips.push_back(clip(id));
    }
    test::write_text(p.src / "c1000.mp4", "x");
    test::write_text(p.src / "c12.mp4", "x");
    const ExportPlan plan = p.b->_plan_export(json::array({grp("G", clips)}), false, {});
    EXPECT_EQ(relative_dsts(plan), (std::vector<std::string>{"G/G_012.mp4", "G/G_1000.mp4"}));
}

TEST_F(Export, IncrementalSheetListsCommittedAndNewClips) {
    add("A.mp4", 3);
    add("B.mp4");
    add("C.mp4", 4);
    ASSERT_EQ(p.call("apply", json::array({json::array({grp("G", {clip("A.mp4"), clip("B.mp4")})})}))["count"], 2);
    const json board = json::array({grp("G", {clip("A.mp4", "", "a prompt"), clip("B.mp4"),
                                               clip("C.mp4", "近景", "  line one\nline two  ")})});
    const json r = p.call("apply", json::array({board}));
    EXPECT_EQ(r["count"], 1);
    EXPECT_TRUE(fs::exists(p.lib() / "G" / "G_003_近景.mp4"));

    const std::string sheet = read(p.lib() / "G" / "素材提示词.txt");
    // The second line holds the local time: "生成时间：YYYY-MM-DD HH:MM:SS".
    const std::string label = "生成时间：";
    const size_t at = sheet.find(label);
    ASSERT_NE(at, std::string::npos) << sheet;
    const std::string stamp = sheet.substr(at + label.size(), 19);
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    ASSERT_EQ(stamp.size(), shape.size());
    for (size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0 : stamp[i] == shape[i])
            << stamp;
    std::string normal = sheet.substr(0, at + label.size());
    normal += 'T';
    normal += sheet.substr(at + label.size() + 19);
    EXPECT_EQ(normal,
              "组名：G\n"
              "生成时间：T\n"
              "提示词条数：2\n"
              "\n"
              "001. 导出文件：G_001.mp4\n"
              "    原文件：A.mp4\n"
              "    标注：无\n"
              "    时长：3 秒\n"
              "    提示词：a prompt\n"
              "\n"
              "003. 导出文件：G_003_近景.mp4\n"
              "    原文件：C.mp4\n"
              "    标注：近景\n"
              "    时长：4 秒\n"
              "    提示词：line one\nline two\n");
}

TEST_F(Export, NoteAndPromptFilesAndAGroupWithNothingToWrite) {
    add("a.mp4");
    const json board = json::array({grp("Only note", {}, "\u3000 a note \n"),
                                    grp("G", {clip("a.mp4")}, "", " the prompt ")});
    const json r = p.call("apply", json::array({board}));
    EXPECT_EQ(r, (json{{"ok", true}, {"output", p.lib().string()}, {"count", 1}}));
    EXPECT_EQ(read(p.lib() / "Only note" / "备注.txt"), "a note\n");
    EXPECT_FALSE(fs::exists(p.lib() / "Only note" / "提示词.txt"));
    EXPECT_EQ(read(p.lib() / "G" / "提示词.txt"), "the prompt\n");
    EXPECT_FALSE(fs::exists(p.lib() / "G" / "备注.txt"));
    EXPECT_FALSE(fs::exists(p.lib() / "G" / "素材提示词.txt"));

    // Nothing new: no file written, the texts written afresh.
    fs::remove(p.lib() / "G" / "提示词.txt");
    EXPECT_EQ(p.call("apply", json::array({board}))["count"], 0);
    EXPECT_EQ(read(p.lib() / "G" / "提示词.txt"), "the prompt\n");
}

TEST_F(Export, CopyKeepsTheTopLevelFileAndMoveDoesNot) {
    int n = 0;
    for (const std::string mode : {"copy", "move", "anything else"}) {
        SCOPED_TRACE(mode);
        const std::string id = "clip " + std::to_string(++n) + ".mp4";
        add(id);
        p.b->meta[id]["isNew"] = true;
        std::vector<json> progress;
        p.b->event_sink = [&](const json& e) { progress.push_back(e); };
        const json r = p.call("apply", json::array({json::array({grp("G" + mode, {clip(id)})}), mode}));
        ASSERT_EQ(r["count"], 1) << r.dump();
        const json& rec = p.b->meta[id];
        EXPECT_EQ(rec["committed"], true);
        EXPECT_EQ(rec["isNew"], false);
        EXPECT_EQ(rec["rel"], "样片/G" + mode + "/G" + mode + "_001.mp4");
        EXPECT_EQ(read(rel_of(id)), "content of " + id);
        EXPECT_EQ(fs::exists(p.src / id), mode != "move");
        ASSERT_EQ(progress.size(), 1u);
        EXPECT_EQ(progress[0], (json{{"phase", "导出文件"}, {"i", 1}, {"n", 1}, {"name", id}}));
        EXPECT_EQ(json::parse(read(p.state_file()))["meta"][id], rec);
    }
}

TEST_F(Export, AReorderedIncrementalExportNeverOverwrites) {
    add("a.mp4");
    add("b.mp4");
    p.call("apply", json::array({json::array({grp("G", {clip("a.mp4"), clip("b.mp4")})})}));
    add("c.mp4");
    // c now comes first and gets the number a's file already has.
    const json r = p.call("apply", json::array({json::array({grp("G", {clip("c.mp4"), clip("a.mp4"), clip("b.mp4")})})}));
    EXPECT_EQ(r["count"], 1);
    EXPECT_EQ(read(p.lib() / "G" / "G_001.mp4"), "content of a.mp4");
    EXPECT_EQ(read(p.lib() / "G" / "G_002.mp4"), "content of b.mp4");
    EXPECT_EQ(read(p.lib() / "G" / "G_001_2.mp4"), "content of c.mp4");
    EXPECT_EQ(p.b->meta["c.mp4"]["rel"], "样片/G/G_001_2.mp4");
}

TEST_F(Export, FullRebuildKeepsFilesThatAreNotOnTheBoard) {
    add("a.mp4");
    add("b.mp4");
    add("off.mp4");
    p.call("apply", json::array({json::array({grp("Old", {clip("a.mp4"), clip("b.mp4"), clip("off.mp4")}, "note")}),
                                 "move"}));
    test::write_text(p.lib() / "my notes.md", "mine");
    test::write_text(p.lib() / "Old" / "sub" / "keep.bin", "also mine");
    test::write_text(p.lib() / "New" / "New_001.mp4", "a file the user put where the rebuild writes");

    // "off.mp4" was taken off the board (as re-grouping does with exported clips).
    const json board = json::array({grp("New", {clip("b.mp4"), clip("a.mp4")})});
    const json r = p.call("apply_full", json::array({board, "move"}));
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["count"], 2);
    std::vector<std::string> kept = r["kept"];
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"New/New_001_2.mp4", "Old/Old_003.mp4", "Old/sub/keep.bin",
                                              "my notes.md"}));

    EXPECT_EQ(read(p.lib() / "New" / "New_001.mp4"), "content of b.mp4");
    EXPECT_EQ(read(p.lib() / "New" / "New_002.mp4"), "content of a.mp4");
    EXPECT_EQ(read(p.lib() / "New" / "New_001_2.mp4"), "a file the user put where the rebuild writes");
    EXPECT_EQ(read(p.lib() / "my notes.md"), "mine");
    EXPECT_EQ(read(p.lib() / "Old" / "sub" / "keep.bin"), "also mine");
    EXPECT_EQ(read(p.lib() / "Old" / "Old_003.mp4"), "content of off.mp4");
    EXPECT_FALSE(fs::exists(p.lib() / "Old" / "Old_001.mp4"));
    EXPECT_FALSE(fs::exists(p.lib() / "Old" / "备注.txt"));  // the export's own text goes with its folder

    EXPECT_EQ(p.b->meta["a.mp4"]["rel"], "样片/New/New_002.mp4");
    EXPECT_EQ(p.b->meta["off.mp4"]["committed"], false);
    EXPECT_EQ(read(rel_of("off.mp4")), "content of off.mp4");
    // The temporary folder is gone.
    for (const auto& e : fs::directory_iterator(p.root / "tmp"))
        EXPECT_EQ(e.path().filename().string().rfind("ostrel_rebuild_", 0), std::string::npos);
}

TEST_F(Export, FullRebuildAfterACopyExportKeepsTheOriginals) {
    add("a.mp4");
    add("b.mp4");
    p.call("apply", json::array({json::array({grp("G", {clip("a.mp4"), clip("b.mp4")})}), "copy"}));
    const json r = p.call("apply_full", json::array({json::array({grp("H", {clip("b.mp4"), clip("a.mp4")})}), "move"}));
    ASSERT_EQ(r["count"], 2) << r.dump();
    EXPECT_EQ(r["kept"], json::array());
    EXPECT_EQ(read(p.src / "a.mp4"), "content of a.mp4");
    EXPECT_EQ(read(p.src / "b.mp4"), "content of b.mp4");
    EXPECT_EQ(read(p.lib() / "H" / "H_001.mp4"), "content of b.mp4");
    EXPECT_FALSE(fs::exists(p.lib() / "G"));
    EXPECT_EQ(p.b->meta["a.mp4"]["rel"], "样片/H/H_002.mp4");
    EXPECT_EQ(p.b->meta["a.mp4"]["committed"], true);
}

// Whatever happens halfway, every record names a file that is there.
void expect_records_match_disk(OpenProject& p) {
    for (const auto& [orig, rec] : p.b->meta.items()) {
        const fs::path place = p.src / rec["rel"].get<std::string>();
        EXPECT_TRUE(fs::exists(place)) << orig << " -> " << place;
    }
    EXPECT_EQ(json::parse(*core::read_file(p.state_file()))["meta"], p.b->meta);
}

TEST_F(Export, AMoveThatFailsHalfwayLeavesRecordsThatMatchTheDisk) {
    add("a.mp4");
    add("b.mp4");
    // A plain file where the second group's folder must be made.
    test::write_text(p.lib() / "B", "in the way");
    const json board = json::array({grp("A", {clip("a.mp4")}), grp("B", {clip("b.mp4")})});
    const json r = p.call("apply", json::array({board, "move"}));
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_FALSE(fs::exists(p.src / "a.mp4"));
    EXPECT_EQ(p.b->meta["a.mp4"]["rel"], "样片/A/A_001.mp4");
    EXPECT_EQ(p.b->meta["a.mp4"]["committed"], true);
    EXPECT_EQ(p.b->meta["b.mp4"]["rel"], "b.mp4");
    EXPECT_EQ(p.b->meta["b.mp4"]["committed"], false);
    expect_records_match_disk(p);
    EXPECT_EQ(read(p.lib() / "B"), "in the way");
}

TEST_F(Export, ACancelledFullRebuildPutsBackWhatItDidNotExport) {
    add("a.mp4");
    add("b.mp4");
    add("c.mp4");
    const json old_board = json::array({grp("G", {clip("a.mp4"), clip("b.mp4"), clip("c.mp4")})});
    p.call("apply", json::array({old_board, "move"}));  // the library holds the only copies

    p.b->event_sink = [&](const json& e) {
        if (e["phase"] == "导出文件" && e["i"] == 2) p.call("cancel");
    };
    const json board = json::array({grp("H", {clip("c.mp4"), clip("b.mp4"), clip("a.mp4")})});
    EXPECT_EQ(p.call("apply_full", json::array({board, "move"})), error_record("已取消"));
    expect_records_match_disk(p);
    EXPECT_EQ(read(rel_of("a.mp4")), "content of a.mp4");
    EXPECT_EQ(read(rel_of("b.mp4")), "content of b.mp4");
    EXPECT_EQ(read(rel_of("c.mp4")), "content of c.mp4");

    // A plain full rebuild afterwards gets everything into place.
    p.b->event_sink = nullptr;
    EXPECT_EQ(p.call("apply_full", json::array({board, "copy"}))["count"], 3);
    EXPECT_EQ(read(p.lib() / "H" / "H_003.mp4"), "content of a.mp4");
    expect_records_match_disk(p);
}

TEST_F(Export, NoProjectOpen) {
    Backend& b = *p.b;
    b.source.reset();
    EXPECT_EQ(b.apply(json::array()), error_record("没有打开项目"));
    EXPECT_EQ(b.apply_full(json::array()), error_record("没有打开项目"));
}

}  // namespace
}  // namespace ostrel::wstest
