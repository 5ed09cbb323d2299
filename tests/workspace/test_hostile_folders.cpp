// A source folder and a project made to hurt: records of the state file
// that lead outside the source folder, group folders of the library that
// are links to elsewhere, the user's own files where the export writes its
// texts. Nothing outside the source folder, its library and the trash may
// be read for a clip, written, moved or trashed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <string>

#include "core/clip_list.hpp"
#include "core/discovery.hpp"
#include "core/errors.hpp"
#include "core/process.hpp"
#include "webgui/workspace/file_safety.hpp"
#include "core/fileio.hpp"
#include "open_project_fixture.hpp"
#include "project_fixture.hpp"

namespace ostrel::wstest {
namespace {

using testing_ws::clip_record;
using testing_ws::group_record;

// Every entry under `dir` (links not followed) with its size and times.
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        out[it->path().string()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                                   std::to_string(st.st_mtim.tv_nsec) + "#" + std::to_string(st.st_ino);
    }
    return out;
}

json board_of(const std::vector<std::string>& ids, const std::string& name = "") {
    json clips = json::array();
    for (const auto& id : ids) clips.push_back(json{{"id", id}});
    return json::array({json{{"name", name}, {"clips", clips}}});
}

TEST(HostileFolders, RecordsThatLeadOutsideTheSourceFolderAreRefusedWhenRead) {
    use_trash();
    OpenProject p;
    test::TempDir outside;
    test::make_clip(outside / "victim.mp4", 1.0);
    test::make_clip(p.src / "ok.mp4", 1.0);
    const std::string lib = p.b->lib_name;
    fs::create_directories(p.lib() / "组_1");
    test::make_clip(p.lib() / "组_1" / "组_1_001.mp4", 1.0);
    fs::create_directory_symlink(outside.path(), p.lib() / "组_2");
    const std::string up = (outside / "victim.mp4").lexically_relative(p.src).generic_string();

    const std::map<std::string, std::string> records = {
        {"ok.mp4", "ok.mp4"},                           // kept
        {"done.mp4", lib + "/组_1/组_1_001.mp4"},        // kept: an exported clip
        {"up.mp4", up},                                  // "../.." out of the folder
        {"abs.mp4", (outside / "victim.mp4").string()},  // an absolute place
        {"linked.mp4", lib + "/组_2/victim.mp4"},        // through a linked folder
        {"../victim.mp4", "../victim.mp4"},              // a key that is no file name
        {"dot.mp4", "./ok.mp4"},
    };
    json meta = json::object();
    std::vector<std::string> all;
    for (const auto& [orig, rel] : records) {
        meta[orig] = clip_record("0123456789abcdef", rel, rel != orig);
        all.push_back(orig);
    }
    test::write_text(p.state_file(),
                     dump_file_json(json{{"groups", json::array({group_record("", all)})}, {"meta", meta},
                                         {"last_scan", ""}, {"lib", lib}}));
    const auto outside_before = listing(outside.path());

    const json opened = p.b->open_project(p.pid);
    std::set<std::string> refused;
    for (const auto& r : opened.value("refused", json::array())) refused.insert(r["name"].get<std::string>());
    const std::set<std::string> leading_out = {"up.mp4", "abs.mp4", "linked.mp4", "../victim.mp4", "dot.mp4"};
    EXPECT_EQ(refused, leading_out);
    EXPECT_EQ(p.b->meta.size(), 2u);
    EXPECT_TRUE(p.b->meta.contains("ok.mp4") && p.b->meta.contains("done.mp4"));

    for (const auto& orig : leading_out)
        EXPECT_EQ(p.call("media_info", json::array({orig})), error_record("找不到该视频")) << orig;
    const json gone =
        p.call("delete_files", json::array({json(std::vector<std::string>(leading_out.begin(), leading_out.end()))}));
    EXPECT_EQ(gone["deleted"], json::array());
    const json moved = p.call("apply", json::array({board_of(all), "move"}));
    ASSERT_FALSE(moved.contains("error")) << moved;
    EXPECT_EQ(moved["count"], 1);  // ok.mp4 alone
    EXPECT_EQ(listing(outside.path()), outside_before);
}

// A folder made a link to elsewhere while the project is open, and records
// of an unfinished move to the trash or export that lead outside: no file
// there goes anywhere.
TEST(HostileFolders, FoldersLinkedLaterAndUnfinishedRecordsNeverLeadOutside) {
    use_trash();
    OpenProject p;
    test::TempDir outside;
    test::write_text(outside / "组_1_001.mp4", "victim");
    test::write_text(outside / "other.mp4", "victim");
    fs::create_directories(p.lib() / "组_1");
    test::write_text(p.lib() / "组_1" / "组_1_001.mp4", "exported");
    test::write_text(p.src / "a.mp4", "a");
    const std::string lib = p.b->lib_name;
    json meta = {{"a.mp4", clip_record("0123456789abcdef", "a.mp4")},
                 {"done.mp4", clip_record("0123456789abcdef", lib + "/组_1/组_1_001.mp4", true)}};
    test::write_text(p.state_file(), dump_file_json(json{{"groups", json::array({group_record("", {"a.mp4", "done.mp4"})})},
                                                         {"meta", meta}}));
    p.reopen();
    ASSERT_EQ(p.b->meta.size(), 2u);
    // The exported clip's folder becomes a link to elsewhere.
    fs::rename(p.lib() / "组_1", p.root / "moved_away");
    fs::create_directory_symlink(outside.path(), p.lib() / "组_1");
    const auto before = listing(outside.path());
    const json r = p.call("delete_files", json::array({json::array({"done.mp4"})}));
    EXPECT_TRUE(r.contains("error")) << r;
    const json moved = p.call("apply", json::array({board_of({"done.mp4", "a.mp4"}), "move"}));
    EXPECT_EQ(listing(outside.path()), before) << moved;

    // Records of unfinished operations that name places outside.
    const std::string up = (outside / "other.mp4").lexically_relative(p.src).generic_string();
    test::write_text(*p.b->proj / ws::TRASH_INTENT, dump_file_json(json{{"places", {{"a.mp4", json::array({up})}}}}));
    json intent = {{"kind", "apply"}, {"mode", "move"}, {"lib", lib},
                   {"steps", json::array({json{{"orig", "a.mp4"}, {"src", up}, {"dst", "a.mp4"}}})},
                   {"notes", json::array()}};
    test::write_text(*p.b->proj / ws::EXPORT_INTENT, dump_file_json(intent));
    const json opened = p.b->open_project(p.pid);
    EXPECT_NE(opened.value("recovered", "").find("指向源文件夹之外"), std::string::npos) << opened;
    EXPECT_EQ(listing(outside.path()), before);
    EXPECT_FALSE(fs::exists(*p.b->proj / ws::TRASH_INTENT));
    EXPECT_FALSE(fs::exists(*p.b->proj / ws::EXPORT_INTENT));
}

// A project whose records were written by hand: clips "a.mp4" and "b.mp4"
// at the top of the source folder (their bytes are all an export needs).
void hand_made_project(OpenProject& p) {
    json meta = json::object();
    for (const char* id : {"a.mp4", "b.mp4"}) {
        test::write_text(p.src / id, std::string("clip ") + id);
        meta[id] = clip_record("0123456789abcdef", id);
    }
    test::write_text(p.state_file(),
                     dump_file_json(json{{"groups", json::array({group_record("", {"a.mp4", "b.mp4"})})},
                                         {"meta", meta}, {"last_scan", ""}, {"lib", p.b->lib_name}}));
    p.reopen();
}

TEST(HostileFolders, AnExportNeverWritesThroughALinkOutOfTheLibrary) {
    use_trash();
    struct Row {
        const char* what;
        bool library_is_link;  // else the second group's folder is
        const char* op;
        const char* mode;
    };
    const Row rows[] = {
        {"group folder, move", false, "apply", "move"},
        {"group folder, copy", false, "apply", "copy"},
        {"library, move", true, "apply", "move"},
        {"library, copy", true, "apply", "copy"},
        {"library, full rebuild by moving", true, "apply_full", "move"},
        {"library, full rebuild by copying", true, "apply_full", "copy"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OpenProject p;
        hand_made_project(p);
        test::TempDir victim;
        test::write_text(victim / "备注.txt", "别人的文件\n");
        test::write_text(victim / "keep.mp4", "other");
        if (row.library_is_link) {
            fs::create_directory_symlink(victim.path(), p.lib());
        } else {
            fs::create_directories(p.lib());
            fs::create_directory_symlink(victim.path(), p.lib() / "组_2");
        }
        const auto before = listing(victim.path());
        json board = json::array({json{{"name", ""}, {"note", "一"}, {"clips", json::array({json{{"id", "a.mp4"}}})}},
                                  json{{"name", ""}, {"note", "二"}, {"clips", json::array({json{{"id", "b.mp4"}}})}}});
        const json r = p.call(row.op, json::array({board, row.mode}));
        ASSERT_TRUE(r.contains("error")) << r;
        const std::string named = row.library_is_link ? p.b->lib_name : "组_2";
        EXPECT_NE(r["error"].get<std::string>().find("“" + named + "”"), std::string::npos) << r;
        EXPECT_EQ(listing(victim.path()), before);
        EXPECT_EQ(core::read_file(p.src / "a.mp4"), "clip a.mp4");
        EXPECT_EQ(core::read_file(p.src / "b.mp4"), "clip b.mp4");
    }
}

TEST(HostileFolders, TheUsersOwnTextFilesInTheLibraryAreKept) {
    use_trash();
    OpenProject p;
    hand_made_project(p);
    const fs::path group = p.lib() / "组_1";
    test::write_text(group / "备注.txt", "我自己写的备注\n");
    test::write_text(group / "素材提示词.txt", "我的提示词表\n");
    test::write_text(p.lib() / core::LIST_FILE, "我的清单\n");
    auto board = [](const std::string& note) {
        return json::array({json{{"name", ""}, {"note", note}, {"prompt", "提示"},
                                 {"clips", json::array({json{{"id", "a.mp4"}, {"prompt", "p"}}})}}});
    };
    ASSERT_FALSE(p.call("apply", json::array({board("第一次"), "copy"})).contains("error"));
    EXPECT_EQ(core::read_file(group / "备注.txt"), "我自己写的备注\n");
    EXPECT_EQ(core::read_file(group / "备注_2.txt"), "第一次\n");
    EXPECT_EQ(core::read_file(group / "提示词.txt"), "提示\n");
    EXPECT_EQ(core::read_file(p.lib() / core::LIST_FILE), "我的清单\n");
    EXPECT_TRUE(core::is_list_file(p.lib() / "素材清单_2.csv"));

    // The export's own texts are replaced in their places by the next export
    // and by a full rebuild; the user's stay as they are.
    ASSERT_FALSE(p.call("apply", json::array({board("第二次"), "copy"})).contains("error"));
    EXPECT_EQ(core::read_file(group / "备注_2.txt"), "第二次\n");
    ASSERT_FALSE(p.call("apply_full", json::array({board("第三次"), "copy"})).contains("error"));
    EXPECT_EQ(core::read_file(group / "备注.txt"), "我自己写的备注\n");
    EXPECT_EQ(core::read_file(group / "备注_2.txt"), "第三次\n");
    EXPECT_EQ(core::read_file(p.lib() / core::LIST_FILE), "我的清单\n");
    EXPECT_EQ(core::read_file(group / "素材提示词.txt"), "我的提示词表\n");
    EXPECT_NE(core::read_file(group / "素材提示词_2.txt").value_or("").find("组名：组_1"), std::string::npos);
    for (const char* none : {"备注_3.txt", "提示词_2.txt", "素材提示词_3.txt", "../素材清单_3.csv"})
        EXPECT_FALSE(fs::exists(group / none)) << none;

    // The texts set right after a clip goes to the trash keep the user's too.
    ASSERT_FALSE(p.call("delete_files", json::array({json::array({"b.mp4"})})).contains("error"));
    EXPECT_EQ(core::read_file(group / "素材提示词.txt"), "我的提示词表\n");
    EXPECT_EQ(core::read_file(p.lib() / core::LIST_FILE), "我的清单\n");
    EXPECT_TRUE(core::is_list_file(p.lib() / "素材清单_2.csv"));
    EXPECT_FALSE(fs::exists(group / "素材提示词_3.txt"));
}

// Names with line breaks and other control characters make no such folder;
// clips exported before into a folder with one stay where their records say.
TEST(HostileFolders, NamesWithLineBreaksMakeNoSuchFolders) {
    OpenProject p("项\n目");
    EXPECT_EQ(p.b->lib_name, "项目");
    hand_made_project(p);
    // An export of an earlier version put a.mp4 into folders with line breaks.
    const fs::path old_place = p.src / "项\n目" / "镜头\n二" / "镜头\n二_001.mp4";
    fs::create_directories(old_place.parent_path());
    fs::rename(p.src / "a.mp4", old_place);
    p.b->meta["a.mp4"]["rel"] = "项\n目/镜头\n二/镜头\n二_001.mp4";
    p.b->meta["a.mp4"]["committed"] = true;
    p.b->_persist();
    p.reopen();

    const json board = json::array({json{{"name", "镜头\n二"}, {"note", "备\t注"},
                                         {"clips", json::array({json{{"id", "a.mp4"}}, json{{"id", "b.mp4"}, {"tag", "近\r景"}}})}}});
    const json r = p.call("apply", json::array({board, "copy"}));
    ASSERT_FALSE(r.contains("error")) << r;
    EXPECT_TRUE(fs::is_regular_file(p.src / "项目" / "镜头二" / "镜头二_002_近景.mp4"));
    EXPECT_EQ(p.b->meta["a.mp4"]["rel"], "项\n目/镜头\n二/镜头\n二_001.mp4");
    EXPECT_TRUE(fs::is_regular_file(old_place));
    for (auto it = fs::recursive_directory_iterator(p.src); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == old_place.parent_path().parent_path()) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string name = it->path().filename().string();
        EXPECT_EQ(name.find_first_of("\n\r\t"), std::string::npos) << it->path();
    }
}

// Runs `work` on a thread of its own and says whether it ended within
// `limit`. When it has not, the pipe `fifo` is opened for writing, which
// ends any wait on it, so that a hang fails the test instead of holding it.
bool ends_within(const std::function<void()>& work, const fs::path& fifo, std::chrono::seconds limit) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread t([&] {
        work();
        std::lock_guard<std::mutex> hold(m);
        done = true;
        cv.notify_all();
    });
    bool in_time;
    {
        std::unique_lock<std::mutex> hold(m);
        in_time = cv.wait_for(hold, limit, [&] { return done; });
    }
    if (!in_time) {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) ::close(fd);
    }
    t.join();
    return in_time;
}

void run_ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {core::_find_ffmpeg(), "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(core::run_process(argv).exit_code, 0);
}

// A folder of odd media: a playlist in a clip's name naming a pipe (the
// first clip, so the cover thumbnail is made of it), the pipe itself, a
// still picture, a clip of a third of a second and one of a single frame,
// an anamorphic clip. Creating the project and analysing it end; the short
// clips get a frame, the picture is told as one, every file not read is
// named, and the anamorphic clip is as wide as it is shown.
TEST(HostileFolders, OddMediaNeitherHangNorGoUnnamed) {
    OpenProject p;
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=2", (p.src / "b.mp4").string()});
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=0.3", (p.src / "short.mp4").string()});
    run_ffmpeg({"-f", "lavfi", "-i", "mandelbrot=s=160x90:r=10", "-frames:v", "1", (p.src / "one.mp4").string()});
    run_ffmpeg({"-f", "lavfi", "-i", "smptebars=s=480x360:r=10:d=2", "-vf", "setsar=4/3", "-pix_fmt", "yuv420p",
                (p.src / "wide.mp4").string()});
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90", "-frames:v", "1", (p.root / "pic.jpg").string()});
    fs::rename(p.root / "pic.jpg", p.src / "pic.mp4");
    const fs::path fifo = p.src / "fifo.ts";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::write_text(p.src / "a_playlist.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfifo.ts\n#EXT-X-ENDLIST\n");

    json created, analysed;
    EXPECT_TRUE(ends_within([&] { created = p.b->create_project(p.src.string(), "又一个"); }, fifo,
                            std::chrono::seconds(60)));
    EXPECT_FALSE(created.contains("error")) << created;
    EXPECT_TRUE(ends_within([&] { analysed = p.call("analyze"); }, fifo, std::chrono::seconds(120)));
    ASSERT_FALSE(analysed.contains("error")) << analysed;
    std::map<std::string, std::string> failed;
    for (const auto& f : analysed["failed"]) failed[f["name"].get<std::string>()] = f["error"].get<std::string>();
    EXPECT_EQ(failed, (std::map<std::string, std::string>{{"a_playlist.mp4", core::CLIP_NOT_VIDEO},
                                                           {"fifo.ts", core::CLIP_NOT_A_FILE},
                                                           {"pic.mp4", core::CLIP_PICTURE}}));
    for (const char* id : {"b.mp4", "short.mp4", "one.mp4", "wide.mp4"}) EXPECT_TRUE(p.b->meta.contains(id)) << id;
    EXPECT_EQ(p.b->meta["short.mp4"]["seconds"], 1);
    EXPECT_EQ(p.b->meta["one.mp4"]["seconds"], 1);
    EXPECT_DOUBLE_EQ(p.b->meta["wide.mp4"]["aspect"].get<double>(), 0.5625);  // 640 × 360 as shown
}

}  // namespace
}  // namespace ostrel::wstest
