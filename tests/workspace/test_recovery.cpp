// Operations killed at a chosen instant (as by a power cut) or starved of
// disk space, then the project opened again: what the crash harness found,
// each at one instant where it happens every time.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "core/features/extractor.hpp"
#include "core/fileio.hpp"
#include "open_project_fixture.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel::wstest {
namespace {

json clip(const std::string& id) { return json{{"id", id}}; }

json group(const std::string& name, const std::vector<std::string>& ids) {
    json clips = json::array();
    for (const auto& id : ids) clips.push_back(clip(id));
    return json{{"name", name}, {"note", ""}, {"prompt", ""}, {"clips", clips}};
}

// Where the process dies: when it reports progress `phase` number `i`, or
// when a file appears in the folder `watch`.
struct KillAt {
    std::string phase;
    int i = 0;
    fs::path watch;
};

// Runs `op` in a child process killed with SIGKILL at `at`. What it did on
// disk stays; its memory goes with it.
void run_killed(OpenProject& p, const std::function<void()>& op, const KillAt& at) {
    int watch = -1;
    if (!at.watch.empty()) {
        watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, at.watch.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!at.phase.empty())
            p.b->event_sink = [&](const json& e) {
                if (e.value("phase", "") == at.phase && e.value("i", 0) == at.i) ::raise(SIGKILL);
            };
        try {
            op();
        } catch (...) {
        }
        ::_exit(0);
    }
    if (watch >= 0) {
        pollfd fd{watch, POLLIN, 0};
        if (::poll(&fd, 1, 30000) > 0) ::kill(pid, SIGKILL);
        ::close(watch);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the operation ended before the kill";
}

class Recovery : public ::testing::Test {
protected:
    // A clip file at the top of the source folder with a fresh record.
    void add(const std::string& orig) {
        test::write_text(p.src / orig, "content of " + orig);
        p.b->meta[orig] = json{{"sig", "0123456789abcdef"}, {"rel", orig}, {"committed", false},
                               {"isNew", false}, {"tag", ""}, {"prompt", ""}, {"frame", 0},
                               {"seconds", 2}, {"cols", 1}, {"aspect", 0.5625}};
    }
    std::vector<std::string> add_clips(int n) {
        std::vector<std::string> ids;
        for (int i = 1; i <= n; ++i) {
            std::string id = "c";  // (built step by step: GCC 12 warns falsely on "c" + string)
            id += std::to_string(i);
            id += ".mp4";
            ids.push_back(id);
            add(ids.back());
        }
        return ids;
    }
    // Opens the project again (a new start of the application); its answer.
    json reopen() { return p.b->open_project(p.pid); }

    // Every file under the source folder (links not followed), by content.
    std::map<std::string, int> contents() {
        std::map<std::string, int> out;
        for (const auto& e : fs::recursive_directory_iterator(p.src))
            if (e.is_regular_file()) ++out[core::read_file(e.path()).value_or("")];
        return out;
    }
    // Each clip exactly once, and each record naming a file that holds it.
    void expect_each_clip_once_where_recorded(const std::vector<std::string>& ids) {
        const auto found = contents();
        for (const auto& id : ids) {
            const std::string content = "content of " + id;
            EXPECT_EQ(found.count(content) ? found.at(content) : 0, 1) << id;
            ASSERT_TRUE(p.b->meta.contains(id)) << id;
            const fs::path place = p.src / p.b->meta[id]["rel"].get<std::string>();
            EXPECT_EQ(core::read_file(place).value_or("<missing>"), content) << id << " -> " << place;
        }
        EXPECT_EQ(json::parse(*core::read_file(p.state_file()))["meta"], p.b->meta);
    }
    void expect_no_leftovers() {
        for (const auto& e : fs::recursive_directory_iterator(p.src)) {
            const std::string name = e.path().filename().string();
            EXPECT_NE(name.rfind(".ostrel", 0), 0u) << e.path();
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << e.path();
        }
        for (const auto& e : fs::recursive_directory_iterator(*p.b->proj)) {
            const std::string name = e.path().filename().string();
            EXPECT_EQ(name.rfind("pending-", 0), std::string::npos) << e.path();
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << e.path();
        }
    }
    void expect_notice_once(const json& first, const std::string& start) {
        EXPECT_EQ(first.value("recovered", std::string()).rfind(start, 0), 0u) << first.dump();
        EXPECT_FALSE(reopen().contains("recovered"));
    }

    OpenProject p{"样片"};
};

TEST_F(Recovery, AMoveExportKilledHalfwayRecordsTheClipsWhereTheirFilesAre) {
    const auto ids = add_clips(5);
    const json board = json::array({group("G", ids)});
    // Killed once two clips are in the library.
    run_killed(p, [&] { p.call("apply", json::array({board, "move"})); }, {"导出文件", 3, {}});

    expect_notice_once(reopen(), "上次导出没有完成，已经恢复：");
    expect_each_clip_once_where_recorded(ids);
    EXPECT_EQ(p.b->meta["c1.mp4"]["rel"], "样片/G/G_001.mp4");
    EXPECT_EQ(p.b->meta["c1.mp4"]["committed"], true);
    EXPECT_EQ(p.b->meta["c5.mp4"]["rel"], "c5.mp4");
    expect_no_leftovers();
    // The export goes on from there.
    EXPECT_EQ(p.call("apply", json::array({board, "move"}))["count"], 3);
    expect_each_clip_once_where_recorded(ids);
}

TEST_F(Recovery, ACopyKilledWhileItIsWrittenLeavesNoPartFileUnderItsName) {
    // A clip large enough that copying it takes a while.
    std::string big(24 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& ch : big) ch = static_cast<char>(rng());
    test::write_text(p.src / "big.mp4", big);
    add("a.mp4");
    p.b->meta["big.mp4"] = p.b->meta["a.mp4"];
    p.b->meta["big.mp4"]["rel"] = "big.mp4";
    const fs::path folder = p.lib() / "G";
    fs::create_directories(folder);

    run_killed(p, [&] { p.call("apply", json::array({json::array({group("G", {"big.mp4"})}), "copy"})); },
               {"", 0, folder});
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string()[0] == '.') continue;  // a name no export gives its files
        EXPECT_EQ(core::read_file(e.path()), big) << e.path() << " is cut short";
    }
    reopen();
    EXPECT_EQ(core::read_file(p.src / "big.mp4"), big);
    const fs::path recorded = p.src / p.b->meta["big.mp4"]["rel"].get<std::string>();
    EXPECT_EQ(core::read_file(recorded), big);
    expect_no_leftovers();
}

TEST_F(Recovery, AFullRebuildKilledHalfwayPutsTheLibraryBack) {
    const auto ids = add_clips(5);
    ASSERT_EQ(p.call("apply", json::array({json::array({group("G", ids)}), "move"}))["count"], 5);
    test::write_text(p.lib() / "mine.txt", "the user's own notes");
    const json before = p.b->meta;

    std::vector<std::string> reversed(ids.rbegin(), ids.rend());
    run_killed(p, [&] { p.call("apply_full", json::array({json::array({group("H", reversed)}), "move"})); },
               {"导出文件", 3, {}});

    expect_notice_once(reopen(), "上次导出没有完成，已经恢复：");
    expect_each_clip_once_where_recorded(ids);
    EXPECT_EQ(p.b->meta, before);  // as the rebuild found them
    EXPECT_EQ(core::read_file(p.lib() / "mine.txt"), "the user's own notes");
    EXPECT_TRUE(fs::exists(p.lib() / "G" / "G_001.mp4"));
    expect_no_leftovers();
}

TEST_F(Recovery, AMoveToTheTrashKilledHalfwayIsFinished) {
    const fs::path trash = use_trash();
    fs::create_directories(trash / "files");
    // Killed as the fourth clip is about to go: three are in the trash.
    const std::vector<std::string> ids = add_clips(40);
    p.call("save_state", json::array({json::array({group("G", ids)})}));
    run_killed(p, [&] { p.call("delete_files", json::array({ids})); }, {"移到废纸篓", 4, {}});
    ASSERT_TRUE(fs::exists(*p.b->proj / "pending-trash.json"));
    EXPECT_EQ(std::distance(fs::directory_iterator(trash / "files"), fs::directory_iterator()), 3);

    expect_notice_once(reopen(), "上次移到废纸篓没有完成，已经恢复：");
    for (const auto& [orig, rec] : p.b->meta.items())  // no record of a clip whose file is in the trash
        EXPECT_TRUE(fs::exists(p.src / rec["rel"].get<std::string>())) << orig;
    EXPECT_EQ(p.b->meta, json::object());
    EXPECT_EQ(p.b->groups, json::array());
    // Every clip in the trash (a name taken by a move cut short gets a new one).
    std::set<std::string> trashed;
    for (const auto& e : fs::directory_iterator(trash / "files")) trashed.insert(core::read_file(e.path()).value_or(""));
    for (const auto& id : ids) EXPECT_EQ(trashed.count("content of " + id), 1u) << id;
    expect_no_leftovers();
}

TEST_F(Recovery, FilesBeingWrittenWhenTheProcessStoppedAreRemoved) {
    add("a.mp4");
    p.call("save_state", json::array({json::array({group("G", {"a.mp4"})})}));
    const fs::path proj = *p.b->proj;
    for (const fs::path& f : {proj / ".state.json.tmp-abcd1234", proj / "sprites" / ".ostrel-part-0123456789abcdef.jpg",
                              proj / "fp" / ".0123456789abcdef.npy.tmp-zyxw9876"})
        test::write_text(f, "cut short");
    test::write_text(proj / "sprites" / "0123456789abcdef.jpg", "a sheet");  // a finished one stays

    reopen();
    expect_no_leftovers();
    EXPECT_TRUE(fs::exists(proj / "sprites" / "0123456789abcdef.jpg"));
    EXPECT_FALSE(fs::exists(proj / "sprites" / ".ostrel-part-0123456789abcdef.jpg"));
}

// The library's list and prompt sheets are written afresh after a move to
// the trash; a process stopped meanwhile leaves their temporary files, which
// the next opening removes. The user's own files of such names stay.
TEST_F(Recovery, TheLibrarysTextsBeingWrittenWhenTheProcessStoppedAreRemoved) {
    add("a.mp4");
    p.call("save_state", json::array({json::array({group("G", {"a.mp4"})})}));
    const fs::path lib = p.lib();
    const std::vector<fs::path> cut = {lib / ".素材清单.csv.tmp-abcd1234", lib / "G" / ".素材提示词.txt.tmp-zyxw9876",
                                       lib / "G" / ".素材提示词_2.txt.tmp-qrst5678"};
    const std::vector<fs::path> users = {lib / "G" / ".my notes.txt.tmp-abcd1234", lib / "G" / "素材提示词.txt"};
    for (const auto& f : cut) test::write_text(f, "cut short");
    for (const auto& f : users) test::write_text(f, "mine");

    reopen();
    for (const auto& f : cut) EXPECT_FALSE(fs::exists(f)) << f;
    for (const auto& f : users) EXPECT_TRUE(fs::exists(f)) << f;
}

TEST_F(Recovery, ASpriteSheetThatDoesNotFitIsNotLeftCutShort) {
    test::make_clip(p.src / "a.mp4", 3.0);
    // Room for the sampled frames, the fingerprint cache file and the state
    // (a few kilobytes each), none for the sheet (twelve frames 240 wide,
    // some 80 kilobytes).
    const core::Fingerprint f = core::Fingerprint::Zero(3, core::default_extractor().dim());
    const auto limit = static_cast<rlim_t>(std::max<size_t>(ws::npy_encode(f).size() + 1024, 40000));
    const json r = under_file_size_limit(limit, [&] { return p.call("scan", json::array({0.5})); });
    EXPECT_EQ(r.value("new_count", 0), 1) << r.dump();
    for (const auto& e : fs::directory_iterator(*p.b->sprites)) {
        const std::string bytes = core::read_file(e.path()).value_or("");
        ASSERT_GE(bytes.size(), 2u) << e.path();
        EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9") << e.path() << " is cut short";
    }
}

TEST_F(Recovery, AFullDiskIsToldInTheUsersWords) {
    const auto ids = add_clips(3);
    p.call("save_state", json::array({json::array({group("G", ids)})}));
    use_trash();
    struct Case {
        const char* op;
        json args;
    };
    const std::vector<Case> cases = {
        {"save_state", json::array({json::array({group("H", ids)})})},
        {"delete_files", json::array({json::array({"c1.mp4"})})},
        {"apply", json::array({json::array({group("G", ids)}), "copy"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        const json r = under_file_size_limit(16, [&] { return p.call(c.op, c.args); });
        const std::string message = r.value("error", r.value("fault", std::string()));
        EXPECT_NE(message.find("磁盘"), std::string::npos) << r.dump();
        EXPECT_EQ(message.find("File too large"), std::string::npos) << r.dump();
        EXPECT_EQ(message.find("filesystem error"), std::string::npos) << r.dump();
        expect_each_clip_once_where_recorded(ids);  // nothing moved, nothing recorded elsewhere
    }
}

}  // namespace
}  // namespace ostrel::wstest
