// Analysis, re-grouping and scanning on real clips made by ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/discovery.hpp"
#include "core/features/extractor.hpp"
#include "core/fileio.hpp"
#include "core/grouping.hpp"
#include "core/process.hpp"
#include "webgui/workspace/util.hpp"
#include "open_project_fixture.hpp"

namespace ostrel::wstest {
namespace {

// Clips of a few distinct looks; each test makes only those it puts down.
struct ClipSpec {
    const char* name;
    const char* source;
    const char* filters;
    double seconds;
};

// The order matters: put_clips takes entries from the front, and some tests use the index. Index 0
// is a1, 1 is the same source slightly brighter, and 2 is the first clip of another look. A count
// of 3 therefore gives a1, a2 and b1.
const ClipSpec kClips[] = {
    {"a1.mp4", "testsrc2", "", 2.0},
    {"a2.mp4", "testsrc2", "eq=brightness=0.04", 2.0},
    {"b1.mp4", "smptebars", "", 2.0},
    {"b2.mp4", "smptebars", "eq=contrast=1.1", 2.0},
    {"c1.mp4", "mandelbrot", "", 1.0},
};

void put_clip(const fs::path& folder, size_t i) {
    test::ClipOptions o;
    o.source = kClips[i].source;
    o.filters = kClips[i].filters;
    test::make_clip(folder / kClips[i].name, kClips[i].seconds, o);
}

void put_clips(const fs::path& folder, size_t count) {
    for (size_t i = 0; i < count; ++i) put_clip(folder, i);
}

// Flattens the groups into one set. A set would hide a clip placed in two groups, so the result of
// each insert is checked and a repeat fails the test by name.
std::set<std::string> all_ids(const json& payload) {
    std::set<std::string> ids;
    for (const auto& g : board_names(payload))
        for (const auto& id : g) EXPECT_TRUE(ids.insert(id).second) << id << " listed twice";
    return ids;
}

// Runs the whole analysis on a fresh project for each count, next to one file that is no video,
// then compares the returned payload with the records in memory, the progress events and the state
// file.
TEST(Analysis, GroupsOneTwoAndManyClipsAndSkipsAnUnreadableOne) {
    for (size_t count : {1u, 2u, 5u}) {
        SCOPED_TRACE(count);
        OpenProject p;
        put_clips(p.src, count);
        test::write_text(p.src / "broken.mp4", "not a video at all");
        std::vector<json> progress;
        p.b->event_sink = [&](const json& e) { progress.push_back(e); };

        const json r = p.call("analyze");
        ASSERT_FALSE(r.contains("error")) << r.dump();

        std::set<std::string> expect;
        for (size_t i = 0; i < count; ++i) expect.insert(kClips[i].name);
        EXPECT_EQ(all_ids(r), expect);
        EXPECT_FALSE(p.b->meta.contains("broken.mp4"));
        EXPECT_EQ(r["failed"], json::parse(R"([{"name": "broken.mp4", "error": "不是视频文件"}])"));
        // Each merge joins two groups, so bringing n single clips down to one group takes n - 1 of
        // them: none for one clip, four for five. The unreadable file takes no part.
        ASSERT_EQ(r["merges"].size(), count - 1);
        EXPECT_TRUE(std::is_sorted(r["merges"].begin(), r["merges"].end(),
                                   [](const json& a, const json& b) { return a.get<double>() > b.get<double>(); }));
        if (count < 3) {
            EXPECT_EQ(r["threshold"], 0.5);
            EXPECT_TRUE(r["suggested"].is_null());
        } else {
            ASSERT_TRUE(r["suggested"].is_number());
            EXPECT_EQ(r["threshold"], r["suggested"]);
        }
        if (count == 1) {
            EXPECT_EQ(board_names(r), (std::vector<std::vector<std::string>>{{"a1.mp4"}}));
        }
        // The time of the analysis is kept with the board and comes back on opening.
        EXPECT_EQ(r["last_analysis"].get<std::string>().size(), 16u);
        EXPECT_EQ(json::parse(*core::read_file(p.state_file()))["last_analysis"], r["last_analysis"]);

        for (const auto& [orig, rec] : p.b->meta.items()) {
            EXPECT_EQ(rec["committed"], false) << orig;
            EXPECT_EQ(rec["isNew"], false) << orig;
            EXPECT_EQ(rec["rel"], orig);
            // Integer division picks the middle column, rounding down: 5 columns give 2, and 4
            // give 2 as well.
            EXPECT_EQ(rec["frame"], rec["cols"].get<int>() / 2);
        }

        // One "分析画面" event per listed clip, the unreadable one included.
        std::set<std::string> seen;
        for (const auto& e : progress)
            if (e["phase"] == "分析画面") {
                // The total counts the broken file too: two good clips give n = 3. Names go into a
                // set, so the check depends neither on the order of the events nor on repeats.
                EXPECT_EQ(e["n"], count + 1);
                seen.insert(e["name"].get<std::string>());
            }
        EXPECT_EQ(seen.size(), count + 1);

        // What the page got is what the state file holds.
        const json state = json::parse(*core::read_file(p.state_file()));
        EXPECT_EQ(state["meta"], p.b->meta);
        EXPECT_EQ(state["groups"], p.b->groups);

        // Asked again for a board opened again: the same merges and
        // suggestion, and nothing changed or written.
        const auto before = core::read_file(p.state_file());
        const json again = p.call("threshold_merges");
        EXPECT_EQ(again["merges"], r["merges"]);
        EXPECT_EQ(again["suggested"], r["suggested"]);
        EXPECT_EQ(core::read_file(p.state_file()), before);
        EXPECT_EQ(p.b->groups, state["groups"]);
    }
}

TEST(Analysis, WorkerPoolGivesTheOneAtATimeOutcome) {
    OpenProject one("一", 1), pool("池", 3);
    put_clips(one.src, 5);
    // Copied rather than rendered again, so both projects analyse byte-identical files under the
    // same names and the number of jobs, 1 against 3, is the difference being tested.
    for (const auto& e : fs::directory_iterator(one.src)) fs::copy_file(e.path(), pool.src / e.path().filename());
    const json a = one.call("analyze");
    const json b = pool.call("analyze");
    ASSERT_FALSE(a.contains("error")) << a.dump();
    EXPECT_EQ(board_names(a), board_names(b));
    EXPECT_EQ(a["threshold"], b["threshold"]);
    EXPECT_EQ(a["merges"], b["merges"]);
    EXPECT_EQ(one.b->meta.size(), pool.b->meta.size());
}

// Analyses two good clips, then spoils the folder in three ways: a known clip becomes garbage, a
// file without a record appears as garbage, and a known clip disappears. The second run must
// return an error while the records from the first stay in memory and on disk.
TEST(Analysis, NoReadableClipGivesTheThreeLineMessageAndKeepsTheRecords) {
    OpenProject p;
    put_clips(p.src, 2);
    ASSERT_FALSE(p.call("analyze").contains("error"));
    const auto before = core::read_file(p.state_file());
    const json meta_before = p.b->meta;

    // The clips turn unreadable: every one fails, nothing may be lost.
    test::write_text(p.src / "a1.mp4", "garbage");
    test::write_text(p.src / "b1.mov", "garbage");
    fs::remove(p.src / "a2.mp4");
    const json r = p.call("analyze");
    EXPECT_EQ(r["error"], "没能读取这个文件夹里的任何视频。\n"
                          "如果是刚把 app 拷到这台电脑，多半是内置 ffmpeg 被 macOS 拦截了。\n"
                          "解决：在终端运行 xattr -dr com.apple.quarantine /你的路径/Ostrel.app 再重开。");
    EXPECT_EQ(r["failed"], json::parse(R"([{"name": "a1.mp4", "error": "不是视频文件"},
                                           {"name": "b1.mov", "error": "不是视频文件"}])"));
    EXPECT_EQ(core::read_file(p.state_file()), before);
    EXPECT_EQ(p.b->meta, meta_before);

    // A later write stores the earlier records, not emptied ones.
    p.call("save_state", json::array({json::array()}));
    EXPECT_EQ(json::parse(*core::read_file(p.state_file()))["meta"], meta_before);
}

TEST(Analysis, ClipsThatCannotBeReadAreListedWithAShortReason) {
    OpenProject p;
    put_clips(p.src, 2);
    test::write_text(p.src / "empty.mp4", "");
    test::write_text(p.src / "text.mp4", "just some text");
    // A valid media file with sound and no picture, so the reason has to come from the missing
    // video stream and not from a file that cannot be opened.
    core::run_process({core::_find_ffmpeg(), "-v", "error", "-f", "lavfi", "-i", "sine=d=1",
                       (p.src / "sound.mp4").string()});
    // The content is a copy of a good clip, so the name alone can cause the failure. The byte 0xff
    // never occurs in UTF-8, and the space after it ends the hex escape. In the list below it
    // comes back as U+FFFD, which keeps the reply valid text.
    fs::copy_file(p.src / "a1.mp4", p.src / "bad\xff name.mp4");

    const json r = p.call("analyze");
    ASSERT_FALSE(r.contains("error")) << r.dump();
    std::map<std::string, std::string> failed;
    for (const auto& f : r["failed"]) failed[f["name"]] = f["error"];
    EXPECT_EQ(failed, (std::map<std::string, std::string>{{"empty.mp4", "空文件"},
                                                          {"text.mp4", "不是视频文件"},
                                                          {"sound.mp4", "没有画面"},
                                                          {"bad\uFFFD name.mp4", "文件名不是有效文字"}}));
    EXPECT_EQ(p.b->meta.size(), 2u);

    // A scan lists what it could not read as well, the new file among them.
    test::write_text(p.src / "later.mp4", "");
    const json s = p.call("scan", json::array({0.5}));
    ASSERT_FALSE(s.contains("error")) << s.dump();
    EXPECT_EQ(s["new_count"], 0);
    EXPECT_EQ(s["failed"].size(), 5u);
    EXPECT_TRUE(std::find(s["failed"].begin(), s["failed"].end(),
                          json{{"name", "later.mp4"}, {"error", "空文件"}}) != s["failed"].end());
}

TEST(Analysis, ACancelPressedWhileTheCallWaitsIsNotLost) {
    OpenProject p;
    put_clips(p.src, 2);
    json r;
    {
        // Holding the backend's mutex from here makes analyze wait. The cancel below runs on this
        // same thread, so it must not take that mutex: a std::mutex cannot be locked twice by its
        // owner, and the test would hang.
        std::unique_lock<std::mutex> busy(p.b->backend_lock);  // another operation is running
        std::thread queued([&] { r = p.call("analyze"); });
        // Nothing signals that the thread has reached the lock, so the pause gives it time. A
        // cancel sent before analyze began would test a different case, the one checked at the
        // end.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the call waits for the lock
        p.call("cancel");
        // Unlocking has to come before the join, since the queued call cannot finish without the
        // lock. After the join r can be read without a race.
        busy.unlock();
        queued.join();
    }
    EXPECT_EQ(r, error_record("已取消"));
    // A cancel with nothing waiting is not kept for the next operation.
    p.call("cancel");
    EXPECT_FALSE(p.call("analyze").contains("error"));
}

TEST(Analysis, CancelLeavesTheStateAsItWas) {
    OpenProject p;
    put_clips(p.src, 3);
    ASSERT_FALSE(p.call("analyze").contains("error"));
    const auto before = core::read_file(p.state_file());
    const json meta_before = p.b->meta, groups_before = p.b->groups;

    p.b->event_sink = [&](const json& e) {
        // Sent from inside the event callback, so the cancel arrives while analyze is at work and
        // not while it waits for the lock.
        if (e["phase"] == "分析画面" && e["i"] == 1) p.call("cancel");
    };
    EXPECT_EQ(p.call("analyze"), error_record("已取消"));
    EXPECT_EQ(core::read_file(p.state_file()), before);
    EXPECT_EQ(p.b->meta, meta_before);
    EXPECT_EQ(p.b->groups, groups_before);

    // The next run is not cancelled by the earlier request.
    p.b->event_sink = nullptr;
    EXPECT_FALSE(p.call("analyze").contains("error"));
}

TEST(Analysis, ReclusterWithEveryClipCommittedLeavesTheBoard) {
    OpenProject p;
    put_clips(p.src, 2);
    ASSERT_FALSE(p.call("analyze").contains("error"));
    // The flag is set in memory while the file still holds false. A recluster that wrote its
    // records would store the new flags, and the byte comparison at the end would see it.
    for (auto& [orig, rec] : p.b->meta.items()) rec["committed"] = true;
    const auto before = core::read_file(p.state_file());
    // The board as it is, without the threshold it was grouped at.
    json board = p.call("current_payload");
    EXPECT_EQ(board["threshold"], 0.5);
    board.erase("threshold");

    const json r = p.call("recluster", json::array({0.3}));
    EXPECT_EQ(r, board);
    EXPECT_FALSE(r.contains("threshold"));
    EXPECT_FALSE(r.contains("suggested"));
    EXPECT_EQ(core::read_file(p.state_file()), before);
}

TEST(Analysis, ThresholdsOffTheSimilarityScaleAreRefused) {
    OpenProject p;
    put_clips(p.src, 2);
    ASSERT_FALSE(p.call("analyze").contains("error"));
    const auto before = core::read_file(p.state_file());
    // Texts are included because a threshold may arrive as text, as the accepted "0.5" at the end
    // shows. 1.5 and -1.0001 are finite numbers beyond either end of the range. In the trace NaN
    // and infinity print as null, which is how the JSON library dumps them.
    const json values[] = {"nan", "NaN", "inf", "-inf", "1e308", 1e308, -1e308, std::nan(""), INFINITY, 1.5, -1.0001};
    for (const char* op : {"recluster", "scan", "duplicates", "split_group"}) {
        for (const json& v : values) {
            SCOPED_TRACE(std::string(op) + " " + v.dump());
            const json args = std::string(op) == "split_group" ? json::array({json::array({"a1.mp4", "a2.mp4"}), v})
                                                               : json::array({v});
            try {
                p.call(op, args);
                ADD_FAILURE() << "accepted";
            } catch (const PageFault& e) {
                EXPECT_NE(std::string(e.what()).find("应是 -1 到 1 之间的数"), std::string::npos) << e.what();
            }
        }
    }
    // One check covers all 44 refused calls, four operations with eleven values each: none of them
    // may have changed the state file.
    EXPECT_EQ(core::read_file(p.state_file()), before);
    EXPECT_FALSE(p.call("recluster", json::array({"0.5"})).contains("error"));
}

TEST(Analysis, ReclusterDropsCommittedClipsAndScanDoesNotBringThemBack) {
    OpenProject p;
    put_clips(p.src, 3);
    ASSERT_FALSE(p.call("analyze").contains("error"));
    p.b->meta["a1.mp4"]["committed"] = true;

    const json r = p.call("recluster", json::array({0.99}));
    EXPECT_EQ(r["threshold"], 0.99);
    EXPECT_EQ(all_ids(r), (std::set<std::string>{"a2.mp4", "b1.mp4"}));
    EXPECT_EQ(r["merges"].size(), 1u);

    // a1 is off the board but still has its record, and a scan looks for clips without one. The
    // count therefore stays 0.
    const json s = p.call("scan", json::array({0.5}));
    EXPECT_EQ(s["new_count"], 0);
    EXPECT_EQ(s.size(), 3u);  // new_count, last_scan and failed only
    EXPECT_EQ(s["failed"], json::array());
    EXPECT_EQ(s["last_scan"].get<std::string>().size(), 16u);
}

TEST(Analysis, ScanOfANeverAnalysedProjectStartsWithAnEmptyFirstGroup) {
    OpenProject p;
    put_clip(p.src, 0);
    put_clip(p.src, 2);  // not a2: a copy of a1 in another light, which would join a1
    const json r = p.call("scan", json::array({0.5}));
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["new_count"], 2);
    ASSERT_EQ(r["groups"].size(), 3u);
    EXPECT_EQ(r["groups"][0]["name"], "组01");
    EXPECT_TRUE(r["groups"][0]["items"].empty());
    EXPECT_EQ(board_names(r), (std::vector<std::vector<std::string>>{{}, {"a1.mp4"}, {"b1.mp4"}}));
    EXPECT_EQ(p.b->meta["a1.mp4"]["isNew"], true);
    EXPECT_EQ(json::parse(*core::read_file(p.state_file()))["last_scan"], r["last_scan"]);
}

TEST(Analysis, ScanPlacesANewClipAndSkipsOneThatFails) {
    OpenProject p;
    put_clips(p.src, 1);
    ASSERT_FALSE(p.call("analyze").contains("error"));
    fs::copy_file(p.src / "a1.mp4", p.src / "a1copy.mp4");  // the same picture
    test::write_text(p.src / "zz_broken.mp4", "garbage");

    const json r = p.call("scan", json::array({0.5}));
    EXPECT_EQ(r["new_count"], 1);
    EXPECT_EQ(board_names(r), (std::vector<std::vector<std::string>>{{"a1.mp4", "a1copy.mp4"}}));
    EXPECT_TRUE(r["groups"][0]["hasNew"]);
    EXPECT_FALSE(p.b->meta.contains("zz_broken.mp4"));

    // The failed clip is offered again, and fails again without a record.
    std::vector<std::string> offered;
    p.b->event_sink = [&](const json& e) {
        // Collects the names the second scan works on. a1copy has a record by now and is left out,
        // while the broken file has none and is tried again.
        if (e["phase"] == "扫描新增") offered.push_back(e["name"]);
    };
    EXPECT_EQ(p.call("scan", json::array({0.5}))["new_count"], 0);
    EXPECT_EQ(offered, std::vector<std::string>{"zz_broken.mp4"});
}

// Copies of a take (another codec, size, a turn by the display matrix) are
// grouped with it, by analysis and by a scan, and change nothing else: the
// other clips' similarities and the suggested threshold are those without
// the copies.
TEST(Analysis, CopiesOfATakeStayWithItAndChangeNothingElse) {
    // Both projects get these five shots made the same way, so the copies added afterwards are the
    // one difference. a_take2 is cropped and shifted in hue, which makes it another take and not a
    // copy of a.mp4.
    const std::vector<std::pair<std::string, test::ClipOptions>> shots = {
        {"a.mp4", test::ClipOptions{}.with_source("testsrc2").with_size("320x180")},
        {"a_take2.mp4", test::ClipOptions{}.with_source("testsrc2").with_size("320x180").with_filters(
                            "crop=280:158:30:16,scale=320:180,hue=h=8")},
        {"b.mp4", test::ClipOptions{}.with_source("smptebars").with_size("320x180")},
        {"c.mp4", test::ClipOptions{}.with_source("mandelbrot").with_size("320x180")},
        {"d.mp4", test::ClipOptions{}.with_source("life=seed=3:ratio=0.2").with_size("320x180")},
    };
    OpenProject plain, with_copies;
    for (auto* p : {&plain, &with_copies})
        for (const auto& [name, o] : shots) test::make_clip(p->src / name, 3.0, o);
    const fs::path a = with_copies.src / "a.mp4";
    test::reencode(a, with_copies.src / "a_hevc.mkv", {"-c:v", "libx265", "-x265-params", "log-level=error"});
    // Stream copy leaves the encoded picture untouched and changes just the rotation tag, so the
    // clip plays turned by a quarter while its coded frames equal those of a.mp4.
    test::reencode(a, with_copies.src / "a_turned.mp4", {"-c", "copy", "-metadata:s:v:0", "rotate=90"});
    const json r0 = plain.call("analyze");
    const json r1 = with_copies.call("analyze");
    ASSERT_FALSE(r0.contains("error")) << r0.dump();
    ASSERT_FALSE(r1.contains("error")) << r1.dump();

    // The copies in the take's group, and the groups otherwise the same.
    auto groups_of = [](const json& r) {
        std::set<std::set<std::string>> out;
        for (const auto& g : board_names(r)) out.insert({g.begin(), g.end()});
        return out;
    };
    auto expected = groups_of(r0);
    // Loops over a fresh result while expected is edited, so erasing cannot disturb the iteration.
    // Set elements are const, hence g is a copy that is extended and put in place of the old
    // group.
    for (auto g : groups_of(r0))
        if (g.count("a.mp4")) {
            expected.erase(g);
            g.insert({"a_hevc.mkv", "a_turned.mp4"});
            expected.insert(g);
        }
    EXPECT_EQ(groups_of(r1), expected);
    EXPECT_EQ(r1["suggested"], r0["suggested"]);

    std::vector<std::string> names;
    for (const auto& [name, o] : shots) names.push_back(name);
    const auto s0 = plain.b->_sim(names), s1 = with_copies.b->_sim(names);
    ASSERT_TRUE(s0 && s1);
    EXPECT_EQ(*s0, *s1);
    const auto copy = with_copies.b->_sim({"a.mp4", "a_turned.mp4", "b.mp4"});
    ASSERT_TRUE(copy);
    EXPECT_EQ((*copy)(0, 1), 1.0);
    // Rows follow the order of the names passed. Row 1 here is the turned copy and row 2 is b.mp4,
    // while in s1 a.mp4 is row 0 and b.mp4 is row 2, behind a_take2. The copy must be exactly as
    // similar to b.mp4 as its original is.
    EXPECT_EQ((*copy)(1, 2), (*s1)(0, 2));

    // A copy a scan finds goes to its take's group.
    test::reencode(a, plain.src / "a_small.mp4", {"-vf", "scale=96:54", "-c:v", "libx264"});
    const json r2 = plain.call("scan", json::array({r0["threshold"]}));
    ASSERT_EQ(r2["new_count"], 1) << r2.dump();
    bool together = false;
    for (const auto& g : board_names(r2))
        together |= std::count(g.begin(), g.end(), "a.mp4") && std::count(g.begin(), g.end(), "a_small.mp4");
    EXPECT_TRUE(together);
}

TEST(Analysis, ScanWithALostFingerprintGivesEachNewClipItsOwnGroup) {
    OpenProject p;
    put_clips(p.src, 2);
    ASSERT_FALSE(p.call("analyze").contains("error"));
    const std::string sig = p.b->meta["a1.mp4"]["sig"];
    // The fingerprint file is named after the record's sig. remove returns false for a missing
    // file, so the assertion stops the test if the naming ever changes, instead of letting it go
    // on with nothing lost.
    ASSERT_TRUE(fs::remove(*p.b->fpdir / (sig + ".npy")));
    p.reopen();  // empties the fingerprints held in memory
    const size_t groups_before = p.b->groups.size();
    put_clip(p.src, 2);  // b1, like nothing on the board

    // -1 is the bottom of the accepted range, so a scan that compared b1 with the remaining
    // fingerprints would put it into an existing group. A new group shows that one missing
    // fingerprint rules out placing by similarity.
    const json r = p.call("scan", json::array({-1.0}));  // any group would do
    ASSERT_EQ(r["groups"].size(), groups_before + 1);
    EXPECT_EQ(board_names(r).back(), std::vector<std::string>{"b1.mp4"});
}

TEST(Analysis, CancelledScanKeepsTheClipsItFinished) {
    OpenProject p("扫描", 1);
    put_clips(p.src, 3);
    p.b->event_sink = [&](const json& e) {
        // One job takes the clips in turn: at event 2, a1 is finished, a2 is in hand and b1 has
        // not been started.
        if (e["phase"] == "扫描新增" && e["i"] == 2) p.call("cancel");
    };
    EXPECT_EQ(p.call("scan", json::array({0.5})), error_record("已取消"));
    EXPECT_TRUE(p.b->meta.contains("a1.mp4"));
    EXPECT_FALSE(p.b->meta.contains("b1.mp4"));
    const json state = json::parse(*core::read_file(p.state_file()));
    EXPECT_EQ(state["meta"], p.b->meta);
    EXPECT_EQ(state["groups"], p.b->groups);

    p.b->event_sink = nullptr;
    const json r = p.call("scan", json::array({0.5}));
    // a2 may or may not have been finished when the cancel took effect, so the count is taken from
    // the saved records: 1 saved leaves 3 - 1 = 2 new, 2 saved leave 1.
    EXPECT_EQ(r["new_count"], 3 - static_cast<int>(state["meta"].size()));
    EXPECT_TRUE(p.b->meta.contains("b1.mp4"));
}

// Two shots of one place: takes of its left and its right half, made by
// ffmpeg from one still picture full of small discs, so that both halves
// look alike overall and only where their details lie tells them apart.
class OnePlace : public ::testing::Test {
protected:
    void SetUp() override {
        const int w = 1280, h = 360;
        std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        std::vector<std::uint8_t> px(size_t(w) * h * 3, 110);
        std::mt19937 gen(5);
        std::uniform_real_distribution<float> u(0, 1);
        // 1280 * 360 / 300 gives 1536 discs, with radii from 3 to 17 pixels; later discs cover
        // earlier ones.
        for (int k = 0; k < w * h / 300; ++k) {
            const float cx = u(gen) * w, cy = u(gen) * h, r = 3 + u(gen) * 14;
            const std::uint8_t c[3] = {std::uint8_t(u(gen) * 255), std::uint8_t(u(gen) * 255), std::uint8_t(u(gen) * 255)};
            // The ranges are clamped to the picture, so a disc near an edge is cut off and does
            // not write outside px. With cy = 2 and r = 10, y starts at 0 and stops before 13.
            for (int y = std::max(0, int(cy - r)); y < std::min(h, int(cy + r) + 1); ++y)
                for (int x = std::max(0, int(cx - r)); x < std::min(w, int(cx + r) + 1); ++x)
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
                        for (int ch = 0; ch < 3; ++ch) px[(size_t(y) * w + x) * 3 + ch] = c[ch];
        }
        ppm.append(px.begin(), px.end());
        test::write_text(p.root / "place.ppm", ppm);
    }
    // A take of 3 seconds: the part (x, y, cw, ch) of the picture, 320 x 180,
    // its brightness moved by `light`.
    void take(const std::string& name, int x, int y, int cw, int ch, double light) {
        // -loop 1 repeats the still picture without end, and -t 3 cuts it. The crop filter wants
        // width and height before the offsets, so the values go in another order than take
        // receives them.
        const auto r = core::run_process(
            {core::_find_ffmpeg(), "-v", "error", "-y", "-loop", "1", "-i", (p.root / "place.ppm").string(), "-t", "3",
             "-vf",
             "crop=" + std::to_string(cw) + ":" + std::to_string(ch) + ":" + std::to_string(x) + ":" +
                 std::to_string(y) + ",scale=320:180,eq=brightness=" + std::to_string(light) + ",format=yuv420p",
             "-r", "5", "-c:v", "libx264", (p.src / name).string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // GoogleTest builds a new fixture object for each test, and with it a new project. The picture
    // lies in p.root, outside p.src, so the project does not meet it as a source file.
    OpenProject p;
};

TEST_F(OnePlace, NeighbouringPartsAreTwoShotsAndAScannedTakeJoinsOnlyItsOwn) {
    // The l takes stay within columns 0 to 640 and the r takes within 640 to 1280, for example 40
    // + 580 = 620 and 680 + 580 = 1260, so takes from different halves share no pixel column.
    take("l1.mp4", 0, 0, 640, 360, 0.0);
    take("l2.mp4", 40, 20, 580, 326, 0.05);
    take("l3.mp4", 20, 30, 600, 338, -0.04);
    take("r1.mp4", 640, 0, 640, 360, 0.0);
    take("r2.mp4", 680, 20, 580, 326, 0.05);
    take("r3.mp4", 660, 30, 600, 338, -0.04);
    // Other shots of the batch, nothing like the place: two takes each,
    // framed a little otherwise (not copies of each other).
    std::vector<std::vector<std::string>> others;
    const std::vector<std::pair<std::string, std::string>> sources = {
        {"testsrc2", "testsrc2"}, {"mandelbrot", "mandelbrot"}, {"life", "life=seed=3:ratio=0.2"}};
    for (const auto& [stem, source] : sources) {
        others.push_back({stem + "1.mp4", stem + "2.mp4"});
        test::make_clip(p.src / others.back()[0], 3.0, test::ClipOptions{}.with_source(source).with_size("320x180"));
        test::make_clip(p.src / others.back()[1], 3.0,
                        test::ClipOptions{}.with_source(source).with_size("320x180").with_filters(
                            "crop=288:162:20:10,scale=320:180,eq=brightness=0.05"));
    }
    const json r = p.call("analyze");
    ASSERT_FALSE(r.contains("error")) << r.dump();
    // Takes its argument by value, so sorting leaves expected itself in the order it was built.
    // The later expected.back() relies on that to reach the group of r takes.
    auto sorted = [](std::vector<std::vector<std::string>> g) {
        for (auto& x : g) std::sort(x.begin(), x.end());
        std::sort(g.begin(), g.end());
        return g;
    };
    auto expected = others;
    expected.push_back({"l1.mp4", "l2.mp4", "l3.mp4"});
    expected.push_back({"r1.mp4", "r2.mp4", "r3.mp4"});
    EXPECT_EQ(sorted(board_names(r)), sorted(expected));
    const double t = r["threshold"].get<double>();
    // Opened again, the board suggests the same threshold from its kept history.
    p.b->history_memo.reset();
    EXPECT_DOUBLE_EQ(p.call("threshold_merges", json::array())["suggested"].get<double>(), r["suggested"].get<double>());
    // The compare view shows the numbers the grouping used.
    EXPECT_LT(p.call("clip_similarity", {"l1.mp4", "r1.mp4"})["similarity"].get<double>(), t);
    EXPECT_GE(p.call("clip_similarity", {"l1.mp4", "l2.mp4"})["similarity"].get<double>(), t);

    // A take of the right half scanned in joins its shot, and only that.
    take("r4.mp4", 650, 10, 620, 349, 0.02);
    const json s = p.call("scan", json::array({t}));
    expected.back().push_back("r4.mp4");
    EXPECT_EQ(sorted(board_names(s)), sorted(expected));

    // Without the clips' detail the two halves are one group: what the
    // check tells apart.
    for (const auto& e : fs::directory_iterator(*p.b->fpdir))
        if (e.path().extension() == ".pts") fs::remove(e.path());
    // Files and memory both have to go. Detail left in detail_memo, or merges kept in history_memo
    // or merge_history.bin, could carry the earlier separation into the recluster below, which
    // uses the same threshold t.
    p.b->detail_memo.reset();
    p.b->history_memo.reset();
    fs::remove(*p.b->proj / "merge_history.bin");
    const json plain = p.call("recluster", json::array({t}));
    bool together = false;
    for (const auto& g : board_names(plain))
        together |= std::count(g.begin(), g.end(), "l1.mp4") && std::count(g.begin(), g.end(), "r1.mp4");
    EXPECT_TRUE(together) << plain.dump();
}

}  // namespace
}  // namespace ostrel::wstest
