// Export into the library folder, on real files in temporary folders. The
// clip files here are small stand-ins: an export only copies and moves them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

#include "core/fileio.hpp"
#include "open_project_fixture.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel::wstest {
namespace {

// A clip entry of a board. An empty tag or prompt leaves its key out altogether, so most boards
// here also exercise reading entries with missing keys.
json clip(const std::string& id, const std::string& tag = "", const std::string& prompt = "") {
    json c{{"id", id}};
    if (!tag.empty()) c["tag"] = tag;
    if (!prompt.empty()) c["prompt"] = prompt;
    return c;
}

// Passing nullptr as the name leaves the "name" key out, which is how a test makes an unnamed
// group; note and prompt are present even when empty. The clips come as a vector so that a bare {}
// becomes an empty array, where a json parameter would turn it into null.
json grp(const json& name, std::vector<json> clips, const std::string& note = "",
         const std::string& prompt = "") {
    json g = json::object();
    if (!name.is_null()) g["name"] = name;
    g["note"] = note;
    g["prompt"] = prompt;
    g["clips"] = clips;
    return g;
}

// Keeps a file on disk and its record in p.b->meta as two separate steps, so a test can have a
// record without a file or replace a record while the exported files stay. GoogleTest builds a new
// fixture for each test, so nothing carries over between them.
class Export : public ::testing::Test {
protected:
    // A clip file at the top of the source folder with a fresh record.
    void add(const std::string& orig, int seconds = 2) {
        // The content names the clip, so after any number of moves and renames a read tells which
        // clip a file really is. Names of equal length also give files of equal size.
        test::write_text(p.src / orig, "content of " + orig);
        record(orig, orig, false, false, seconds);
    }
    // Sets the record in memory only, replacing an earlier one for the same id. Neither the disk
    // nor the state file is touched, and `rel` is relative to the source folder.
    void record(const std::string& orig, const std::string& rel, bool committed, bool is_new,
                int seconds = 2) {
        p.b->meta[orig] = json{{"sig", "0123456789abcdef"}, {"rel", rel}, {"committed", committed},
                               {"isNew", is_new}, {"tag", ""}, {"prompt", ""}, {"frame", 0},
                               {"seconds", seconds}, {"cols", 1}, {"aspect", 0.5625}};
    }
    // A file that can't be read becomes a text no clip has, so a comparison fails with a readable
    // message instead of using an empty optional.
    std::string read(const fs::path& path) { return core::read_file(path).value_or("<missing>"); }
    // Resolves where the record says the clip is now, at the top level or inside the library. The
    // id must have a record: operator[] would add a null entry for an unknown one, and get would
    // then throw.
    fs::path rel_of(const std::string& orig) { return p.src / p.b->meta[orig]["rel"].get<std::string>(); }

    // The library folder carries this name, so the `rel` of an exported clip begins with it, as in
    // "样片/G/G_001_2.mp4".
    OpenProject p{"样片"};
};

// Works on the path text alone, so the destinations need not exist yet. The order is that of the
// plan's actions, and generic_string gives "/" as separator.
std::vector<std::string> relative_dsts(const ExportPlan& plan) {
    std::vector<std::string> out;
    for (const auto& a : plan.actions) out.push_back(a.dst.lexically_relative(plan.output).generic_string());
    return out;
}

// Compares plans without carrying them out, so the same files and records can serve every case.
TEST_F(Export, FolderAndFileNames) {
    for (const char* n : {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4", "f.mp4"}) add(n);
    test::write_text(p.src / "A.MOV", "upper");
    record("A.MOV", "A.MOV", false, false);
    struct Case {
        const char* what;
        json board;
        std::vector<std::string> dsts;
    };
    // File names repeat the folder's final name, so the third "Shot" gives Shot_3/Shot_3_001.mp4.
    // A group with no usable name falls back to 组_ and its position; if 组_2 is already taken, that
    // becomes 组_2_2. In the last case ghost.mp4 has no record and uses no number, a.mp4 gets 001,
    // nofile.mp4 uses up 002 without a file, and b.mp4 gets 003.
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
    // Only the record is made here, with no file behind it. ghost.mp4 gets neither, which is the
    // difference the last case is about.
    record("nofile.mp4", "nofile.mp4", false, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(relative_dsts(p.b->_plan_export(c.board, false, {})), c.dsts);
    }
}

// Numbers are padded to at least three digits but never cut: position 12 gives 012 and position
// 1000 gives 1000. Only two of the thousand clips get a file, so the plan stays short while the
// numbering still runs to the end.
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

// The second export copies only C, yet the sheet must also list A, which was exported earlier and
// has gained a prompt since. B has no prompt and is left out, hence two entries numbered 001 and
// 003.
TEST_F(Export, IncrementalSheetListsCommittedAndNewClips) {
    add("A.mp4", 3);
    add("B.mp4");
    add("C.mp4", 4);
    // The outer array holds the arguments of the call and the next one is the board, itself an
    // array of groups. With no second argument the export runs in its default way, which leaves
    // the top-level files in place.
    ASSERT_EQ(p.call("apply", json::array({json::array({grp("G", {clip("A.mp4"), clip("B.mp4")})})}))["count"], 2);
    const json board = json::array({grp("G", {clip("A.mp4", "", "a prompt"), clip("B.mp4"),
                                               clip("C.mp4", "近景", "  line one\nline two  ")})});
    const json r = p.call("apply", json::array({board}));
    // Counts the files exported by this call, not the clips on the board or the entries in the
    // sheet.
    EXPECT_EQ(r["count"], 1);
    EXPECT_TRUE(fs::exists(p.lib() / "G" / "G_003_近景.mp4"));

    const std::string sheet = read(p.lib() / "G" / "素材提示词.txt");
    // The second line holds the local time: "生成时间：YYYY-MM-DD HH:MM:SS".
    const std::string label = "生成时间：";
    const size_t at = sheet.find(label);
    ASSERT_NE(at, std::string::npos) << sheet;
    // A stamp such as "2000-01-01 00:00:00" has 19 characters. Positions are in bytes, so
    // label.size() covers the whole UTF-8 label.
    const std::string stamp = sheet.substr(at + label.size(), 19);
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    // substr returns less than asked for when the text ends early, so the length must be settled
    // before the loop indexes into the stamp.
    ASSERT_EQ(stamp.size(), shape.size());
    // A 'd' in the shape stands for any digit, and every other character must match itself. The
    // cast is needed because isdigit is undefined for negative char values.
    for (size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0 : stamp[i] == shape[i])
            << stamp;
    // Puts a fixed T in place of the time, so that the rest of the sheet can be compared as one
    // exact text.
    std::string normal = sheet.substr(0, at + label.size());
    normal += 'T';
    normal += sheet.substr(at + label.size() + 19);
    // Outer blanks of C's prompt are trimmed while its inner line break stays, and a missing tag
    // is written as 无.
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

// A group without clips still gets its folder when it has a note. Trimming has to cover the
// ideographic space U+3000 as well as ASCII blanks, and a text that is empty gets no file.
TEST_F(Export, NoteAndPromptFilesAndAGroupWithNothingToWrite) {
    add("a.mp4");
    const json board = json::array({grp("Only note", {}, "\u3000 a note \n"),
                                    grp("G", {clip("a.mp4")}, "", " the prompt ")});
    const json r = p.call("apply", json::array({board}));
    // Compares the whole answer, so an extra key would fail too. The count leaves out the text
    // files.
    EXPECT_EQ(r, (json{{"ok", true}, {"output", p.lib().string()}, {"count", 1}}));
    EXPECT_EQ(read(p.lib() / "Only note" / "备注.txt"), "a note\n");
    EXPECT_FALSE(fs::exists(p.lib() / "Only note" / "提示词.txt"));
    EXPECT_EQ(read(p.lib() / "G" / "提示词.txt"), "the prompt\n");
    EXPECT_FALSE(fs::exists(p.lib() / "G" / "备注.txt"));
    // The prompt here belongs to the group. The sheet is for prompts of single clips, and this
    // clip has none.
    EXPECT_FALSE(fs::exists(p.lib() / "G" / "素材提示词.txt"));

    // Nothing new: no file written, the texts written afresh.
    fs::remove(p.lib() / "G" / "提示词.txt");
    EXPECT_EQ(p.call("apply", json::array({board}))["count"], 0);
    EXPECT_EQ(read(p.lib() / "G" / "提示词.txt"), "the prompt\n");
}

// Any mode other than "move" acts as a copy. Each round uses its own clip and group, so earlier
// exports can't take the names expected here.
TEST_F(Export, CopyKeepsTheTopLevelFileAndMoveDoesNot) {
    int n = 0;
    for (const std::string mode : {"copy", "move", "anything else"}) {
        SCOPED_TRACE(mode);
        const std::string id = "clip " + std::to_string(++n) + ".mp4";
        add(id);
        // record() starts with isNew false, so without this the check for false after the export
        // would prove nothing.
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
        // (Records made before picture sizes were kept are probed first, under a phase of their own.)
        std::erase_if(progress, [](const json& e) { return e["phase"] != "导出文件"; });
        // One clip gives one export event, counted from 1 and carrying the clip's id rather than
        // the exported file name.
        ASSERT_EQ(progress.size(), 1u);
        EXPECT_EQ(progress[0], (json{{"phase", "导出文件"}, {"i", 1}, {"n", 1}, {"name", id}}));
        // The record must have reached the state file as well, not just memory.
        EXPECT_EQ(json::parse(read(p.state_file()))["meta"][id], rec);
    }
}

TEST_F(Export, TheWayOfTheLastExportIsOfferedOnTheNextOpening) {
    // Before the first export the key must be absent, not filled with a default.
    EXPECT_FALSE(p.b->open_project(p.pid).contains("export_mode")) << "never exported";
    add("a.mp4");
    add("b.mp4");
    // The expected answers alternate between move and copy, so a value left over from the round
    // before would fail. In the last run both clips are already exported and there is nothing to
    // write, but the mode is remembered all the same.
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"apply", "move"}, {"apply_full", "copy"}, {"apply_full", "move"}, {"apply", "anything else"}};
    for (const auto& [op, mode] : runs) {
        SCOPED_TRACE(op + " " + mode);
        const json r = p.call(op, json::array({json::array({grp("G", {clip("a.mp4"), clip("b.mp4")})}), mode}));
        ASSERT_TRUE(r.contains("ok")) << r.dump();
        EXPECT_EQ(p.b->open_project(p.pid)["export_mode"], mode == "move" ? "move" : "copy");
    }
}

// Exported clips keep their file names when their place on the board changes. By position a and b
// would now be 002 and 003, but they stay 001 and 002, and c gets "_2" because 001 is taken.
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

// The first export moves the clips, so the library holds the only copies, and a file lost in the
// rebuild would be lost for good. Files outside the board have to survive at the top of the
// library, in a nested folder and at a path the rebuild itself needs.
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
    // off.mp4 isn't counted, as it is not exported again; its file turns up among the kept ones.
    EXPECT_EQ(r["count"], 2);
    // Sorted because the order of the list is not part of what is tested. In byte order capitals
    // come first, which puts "my notes.md" last.
    std::vector<std::string> kept = r["kept"];
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"New/New_001_2.mp4", "Old/Old_003.mp4", "Old/sub/keep.bin",
                                              "my notes.md"}));

    // The numbers follow the new board, where b comes first. The clip gets the plain name and the
    // user's file gives way to New_001_2.mp4.
    EXPECT_EQ(read(p.lib() / "New" / "New_001.mp4"), "content of b.mp4");
    EXPECT_EQ(read(p.lib() / "New" / "New_002.mp4"), "content of a.mp4");
    EXPECT_EQ(read(p.lib() / "New" / "New_001_2.mp4"), "a file the user put where the rebuild writes");
    EXPECT_EQ(read(p.lib() / "my notes.md"), "mine");
    EXPECT_EQ(read(p.lib() / "Old" / "sub" / "keep.bin"), "also mine");
    EXPECT_EQ(read(p.lib() / "Old" / "Old_003.mp4"), "content of off.mp4");
    EXPECT_FALSE(fs::exists(p.lib() / "Old" / "Old_001.mp4"));
    EXPECT_FALSE(fs::exists(p.lib() / "Old" / "备注.txt"));  // the export's own text goes with its folder

    EXPECT_EQ(p.b->meta["a.mp4"]["rel"], "样片/New/New_002.mp4");
    // The record goes back to uncommitted but still points at the file in the library, since no
    // copy is left at the top level.
    EXPECT_EQ(p.b->meta["off.mp4"]["committed"], false);
    EXPECT_EQ(read(rel_of("off.mp4")), "content of off.mp4");
    // The set-aside folder is gone.
    for (const auto& e : fs::directory_iterator(p.src))
        EXPECT_EQ(e.path().filename().string().find("ostrel_rebuild_"), std::string::npos);
}

// After a copy export each clip exists twice, at the top level and in the library. Asking for
// "move" in the rebuild must not cost the top-level files; only the old folder G disappears.
TEST_F(Export, FullRebuildAfterACopyExportKeepsTheOriginals) {
    add("a.mp4");
    add("b.mp4");
    p.call("apply", json::array({json::array({grp("G", {clip("a.mp4"), clip("b.mp4")})}), "copy"}));
    const json r = p.call("apply_full", json::array({json::array({grp("H", {clip("b.mp4"), clip("a.mp4")})}), "move"}));
    ASSERT_EQ(r["count"], 2) << r.dump();
    // Nothing foreign was in the library, so the list is there but empty.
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
    // Walks all records, including clips that are off the board, and goes on after a mismatch so
    // that one run reports every wrong record.
    for (const auto& [orig, rec] : p.b->meta.items()) {
        const fs::path place = p.src / rec["rel"].get<std::string>();
        EXPECT_TRUE(fs::exists(place)) << orig << " -> " << place;
    }
    // Compares all records with the saved ones, so a change made only in memory fails too. The
    // state file must already exist, because the optional is dereferenced without a check.
    EXPECT_EQ(json::parse(*core::read_file(p.state_file()))["meta"], p.b->meta);
}

// Group A comes first on purpose: its move is finished by the time B fails. That finished move
// stays, with its record updated, while b remains unexported at the top level.
TEST_F(Export, AMoveThatFailsHalfwayLeavesRecordsThatMatchTheDisk) {
    add("a.mp4");
    add("b.mp4");
    // A plain file where the second group's folder must be made.
    test::write_text(p.lib() / "B", "in the way");
    const json board = json::array({grp("A", {clip("a.mp4")}), grp("B", {clip("b.mp4")})});
    const json r = p.call("apply", json::array({board, "move"}));
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"], "导出失败：B：路径中有一项不是文件夹");  // never the raw "filesystem error: …"
    EXPECT_FALSE(fs::exists(p.src / "a.mp4"));
    EXPECT_EQ(p.b->meta["a.mp4"]["rel"], "样片/A/A_001.mp4");
    EXPECT_EQ(p.b->meta["a.mp4"]["committed"], true);
    EXPECT_EQ(p.b->meta["b.mp4"]["rel"], "b.mp4");
    EXPECT_EQ(p.b->meta["b.mp4"]["committed"], false);
    expect_records_match_disk(p);
    EXPECT_EQ(read(p.lib() / "B"), "in the way");
}

// All three clips exist only in the library when the rebuild starts, so each one must be found
// again after the cancel, wherever its record now points.
TEST_F(Export, ACancelledFullRebuildPutsBackWhatItDidNotExport) {
    add("a.mp4");
    add("b.mp4");
    add("c.mp4");
    const json old_board = json::array({grp("G", {clip("a.mp4"), clip("b.mp4"), clip("c.mp4")})});
    p.call("apply", json::array({old_board, "move"}));  // the library holds the only copies

    // Cancelling from inside the progress event stops the export at a fixed point, the second of
    // three files, without threads or timing. The phase is checked too, because other phases also
    // send events.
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
    // This works only with the sink removed, since it would cancel the run at its second file
    // again. a.mp4 is third on the board and so becomes H_003.mp4.
    EXPECT_EQ(p.call("apply_full", json::array({board, "copy"}))["count"], 3);
    EXPECT_EQ(read(p.lib() / "H" / "H_003.mp4"), "content of a.mp4");
    expect_records_match_disk(p);
}

// Every file and folder under `dir` with its content ("/" for a folder).
std::map<std::string, std::string> tree(const fs::path& dir) {
    // Keyed by relative path, so comparing two of these maps shows lost, renamed, changed and
    // added files, and leftover empty folders as well.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = e.path().lexically_relative(dir).generic_string();
        out[rel] = e.is_directory() ? "/" : core::read_file(e.path()).value_or("<unreadable>");
    }
    return out;
}

// The characters passed in here take three bytes each in UTF-8, so one call gives 150 bytes, well
// on the way to the usual limit of 255 for a file name.
std::string fifty(const char* ch) {
    std::string s;
    for (int i = 0; i < 50; ++i) s += ch;
    return s;
}

// Both rounds start from the same library. That works only because the failed rebuild of the first
// round has to leave everything as it was.
TEST_F(Export, AFullRebuildThatCannotWriteTheStateChangesNothing) {
    add("a.mp4");
    add("b.mp4");
    add("c.mp4");
    // The library holds the only copies of the clips, and a file of the user's.
    ASSERT_EQ(p.call("apply", json::array({json::array({grp("G", {clip("a.mp4"), clip("b.mp4"), clip("c.mp4")})}),
                                           "move"}))["count"], 3);
    test::write_text(p.lib() / "mine.txt", "the user's own file");
    for (const std::string mode : {"move", "copy"}) {
        SCOPED_TRACE(mode);
        const json board = json::array({grp(fifty("镜"), {clip("c.mp4"), clip("b.mp4"), clip("a.mp4")})});
        // The rebuild's first save of the board fits; the state with the new,
        // longer file names does not.
        p.call("save_state", json::array({board}));
        // The saved board already includes the long group name, so 64 spare bytes are enough for
        // saving it again. Each new `rel` holds that name twice, 150 bytes in place of 1, which
        // adds 298 bytes per clip and 894 for the three, far beyond the margin.
        const auto limit = static_cast<rlim_t>(fs::file_size(p.state_file()) + 64);
        const auto files_before = tree(p.src);
        const json records_before = p.b->meta;

        const json r = under_file_size_limit(limit, [&] { return p.call("apply_full", json::array({board, mode})); });
        ASSERT_TRUE(r.contains("error")) << r.dump();
        EXPECT_EQ(r["error"].get<std::string>().find("filesystem error"), std::string::npos) << r.dump();
        EXPECT_EQ(tree(p.src), files_before);  // every file where it was, no folder left over
        // Loads the records from disk again, so the comparison shows what was really saved and not
        // what was left in memory.
        p.reopen();
        EXPECT_EQ(p.b->meta, records_before);
        expect_records_match_disk(p);
    }
}

// The files can be moved here, but the records that say so can't be saved. The moves must then be
// taken back, or the state file would name places where the clips no longer are.
TEST_F(Export, AMoveWhoseRecordsCannotBeWrittenIsUndone) {
    add("a.mp4");
    add("b.mp4");
    // A long note makes the state file larger than the export's plan, which
    // is written before anything moves (and so must fit).
    std::string note;
    // Twenty times fifty three-byte characters make a note of 3000 bytes.
    for (int i = 0; i < 20; ++i) note += fifty("备");
    const json board = json::array({grp(fifty("景"), {clip("a.mp4"), clip("b.mp4")}, note)});
    p.call("save_state", json::array({board}));
    // Each `rel` grows from the 5 bytes of "a.mp4" to 316, so the two records need about 620 bytes
    // more, against 64 to spare.
    const auto limit = static_cast<rlim_t>(fs::file_size(p.state_file()) + 64);
    const auto files_before = tree(p.src);

    const json r = under_file_size_limit(limit, [&] { return p.call("apply", json::array({board, "move"})); });
    ASSERT_TRUE(r.contains("error")) << r.dump();
    // The message has to tell the user that the moves were withdrawn, not only that the export
    // failed.
    EXPECT_NE(r["error"].get<std::string>().find("已撤回"), std::string::npos) << r.dump();
    p.reopen();
    EXPECT_EQ(p.b->meta["a.mp4"]["rel"], "a.mp4");
    EXPECT_EQ(p.b->meta["a.mp4"]["committed"], false);
    expect_records_match_disk(p);
    const auto files_after = tree(p.src);
    // Looks only for the earlier files with their content, so additions are tolerated here, unlike
    // in the comparison of whole trees above. at() throws if a file is gone, which also fails the
    // test.
    for (const auto& [rel, content] : files_before) EXPECT_EQ(files_after.at(rel), content) << rel;
}

// With fresh records no record points at the old copies in G any more. They can be told from the
// user's files only by content: a byte-for-byte copy of a clip goes to the trash, and everything
// else is kept.
TEST_F(Export, StaleCopiesGoToTheTrashAndTheUsersFilesStay) {
    const fs::path trash = use_trash();
    add("a.mp4");
    add("b.mp4");
    ASSERT_EQ(p.call("apply", json::array({json::array({grp("G", {clip("a.mp4"), clip("b.mp4")})}), "copy"}))["count"], 2);
    // A new analysis: the clips are back at the top level with fresh records.
    record("a.mp4", "a.mp4", false, false);
    record("b.mp4", "b.mp4", false, false);
    // Begins with exactly the bytes of a.mp4 but is longer, so matching just the start of a file
    // would wrongly trash it.
    test::write_text(p.lib() / "G" / "my cut.mp4", "content of a.mp4, edited by hand");
    test::write_text(p.lib() / "G" / "same size.mp4", "content of z.mp4");  // as long as a copy, other bytes

    const json r = p.call("apply_full", json::array({json::array({grp("H", {clip("a.mp4"), clip("b.mp4")})}), "copy"}));
    ASSERT_EQ(r["count"], 2) << r.dump();
    std::vector<std::string> trashed = r["trashed"], kept = r["kept"];
    std::sort(trashed.begin(), trashed.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(trashed, (std::vector<std::string>{"G/G_001.mp4", "G/G_002.mp4"}));
    EXPECT_EQ(kept, (std::vector<std::string>{"G/my cut.mp4", "G/same size.mp4"}));
    // The trash follows the freedesktop layout, with the file itself under "files" and a
    // .trashinfo of the same name under "info".
    EXPECT_EQ(read(trash / "files" / "G_001.mp4"), "content of a.mp4");  // restorable
    EXPECT_TRUE(fs::exists(trash / "info" / "G_002.mp4.trashinfo"));
    EXPECT_FALSE(fs::exists(p.lib() / "G" / "G_001.mp4"));
    // A stale copy must not be carried into the new folder as a second version of the same clip.
    EXPECT_FALSE(fs::exists(p.lib() / "H" / "H_001_2.mp4"));
    EXPECT_EQ(read(p.lib() / "H" / "H_001.mp4"), "content of a.mp4");
    EXPECT_EQ(read(p.lib() / "G" / "my cut.mp4"), "content of a.mp4, edited by hand");
    EXPECT_EQ(read(p.lib() / "G" / "same size.mp4"), "content of z.mp4");
}

TEST_F(Export, LongNamesAreCutToFitAndKeepTheNumberAndSuffix) {
    // A library name of 180 bytes.
    ASSERT_FALSE(p.call("rename_project", json::array({p.pid, fifty("片") + "一二三四五六七八九十"})).contains("error"));
    p.reopen();
    add("a.mp4");
    add("b.mp4");
    // Name and tag have 180 bytes each, so the full file name would be 180 + 5 for "_001_" + 180 +
    // 4 for ".mp4" = 369 bytes. With a limit of 255 that leaves 66 bytes, or 22 characters, for
    // the tag.
    const std::string name = fifty("组") + "一二三四五六七八九十", tag = fifty("标") + "甲乙丙丁戊己庚辛壬癸";
    json r = p.call("apply", json::array({json::array({grp(name, {clip("a.mp4", tag), clip("b.mp4", tag)})})}));
    ASSERT_EQ(r["count"], 2) << r.dump();
    // A new clip takes number 001 again: its name needs "_2" as well.
    add("c.mp4");
    const json board = json::array({grp(name, {clip("c.mp4", tag), clip("a.mp4", tag), clip("b.mp4", tag)})});
    r = p.call("apply", json::array({board}));
    ASSERT_EQ(r["count"], 1) << r.dump();
    // The "_2" has to survive the cut, so the tag must give up room for it as well.
    EXPECT_TRUE(p.b->meta["c.mp4"]["rel"].get<std::string>().ends_with("_2.mp4"));
    // A full rebuild sets the long-named library aside and builds it again.
    r = p.call("apply_full", json::array({board, "move"}));
    ASSERT_EQ(r["count"], 3) << r.dump();

    std::vector<std::string> files;
    // Walks everything under the source folder, so the names of the folders are checked along with
    // those of the files.
    for (const auto& e : fs::recursive_directory_iterator(p.src)) {
        const std::string n = e.path().filename().string();
        EXPECT_LE(n.size(), 255u) << n;
        // The limit counts bytes, and a cut in the middle of a three-byte character would leave
        // invalid UTF-8.
        EXPECT_TRUE(ws::valid_utf8(n)) << n;
        // The first exports were copies, so the originals still lie at the top level and have to
        // be left out of the count.
        if (e.is_regular_file() && n.ends_with(".mp4") && e.path().parent_path() != p.src) files.push_back(n);
    }
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // The group name and number must be complete, followed by at least the first character of
        // the tag. Sorting makes the index match the number.
        EXPECT_TRUE(files[i].starts_with(name + "_00" + std::to_string(i + 1) + "_标")) << files[i];
        EXPECT_GT(files[i].size(), 250u) << files[i];  // the tag is cut, not dropped
    }
    EXPECT_EQ(read(rel_of("c.mp4")), "content of c.mp4");
    expect_records_match_disk(p);
}

TEST_F(Export, ANulInANameOrTagNeverCutsAFileName) {
    // A file name ends at a NUL for the system: a name holding one would
    // put the file elsewhere than its record says.
    add("a.mp4");
    add("b.mp4");
    // The length is needed: built from the literal alone, the string would end at the NUL and be
    // empty.
    const std::string nul("\0", 1);
    // NUL and slash are removed while dots stay, so "t", NUL, "/../x" becomes "t..x" and can't
    // lead out of the folder. A tag of just a NUL ends up empty and adds no underscore, giving
    // H_001.mp4.
    const json board = json::array({grp("G" + nul + "x", {clip("a.mp4", "t" + nul + "/../x")}),
                                    grp("H", {clip("b.mp4", nul)})});
    const json r = p.call("apply", json::array({board, "move"}));
    // On a failed export "count" is missing; the default of -1 then fails the assertion and prints
    // the answer.
    ASSERT_EQ(r.value("count", -1), 2) << r.dump();
    expect_records_match_disk(p);
    EXPECT_EQ(read(p.lib() / "Gx" / "Gx_001_t..x.mp4"), "content of a.mp4");
    EXPECT_EQ(read(p.lib() / "H" / "H_001.mp4"), "content of b.mp4");
}

// Calls the methods directly on a backend whose source was taken away. Both must answer with the
// error record instead of using the empty source.
TEST_F(Export, NoProjectOpen) {
    Backend& b = *p.b;
    b.source.reset();
    EXPECT_EQ(b.apply(json::array()), error_record("没有打开项目"));
    EXPECT_EQ(b.apply_full(json::array()), error_record("没有打开项目"));
}

}  // namespace
}  // namespace ostrel::wstest
