// The board payload, board saving, cover frames and video addresses.
#include "tests/workspace/project_fixture.hpp"
#include "webgui/workspace/file_safety.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {
namespace {

using testing_ws::clip_record;
using testing_ws::group_record;
using testing_ws::slurp;
using testing_ws::spill;

// Each test starts with a project created over the "Shots" folder and then opened, so b() already
// works on it. The tests put clip records and groups straight into b().meta and b().groups, run an
// operation through call(), and compare the answer with memory or with state.json on disk.
class BoardTest : public testing_ws::ProjectFixture {
protected:
    void SetUp() override {
        // The base set-up has to come first, since folder(), create() and call() belong to that
        // fixture. Then the order is fixed by the data: create() needs the folder, open_project
        // needs the id.
        ProjectFixture::SetUp();
        src = folder("Shots");
        id = create(src, "Shots");
        EXPECT_FALSE(call("open_project", {id}).contains("error"));
    }
    // Only builds the path. The file has contents to compare once _persist() or an operation such
    // as save_state has written it.
    fs::path state_file() { return proj_folder(id) / "state.json"; }

    fs::path src;
    std::string id;
};

// Two pages on one project: each saves on the revision its board was
// loaded at; a save on an older one is refused and changes nothing.
TEST_F(BoardTest, ASaveOnAnOlderRevisionIsRefused) {
    const json payload = call("current_payload");
    const json rev = payload["rev"];
    const json board_a = json::array({json{{"name", "A 的改动"}}});
    const json board_b = json::array({json{{"name", "B 的改动"}}});

    // Page A saves twice in a row, the second sent while the first was
    // under way (on the revision both were loaded at): both are its own.
    json first = call("save_state", {board_a, rev, "page-a"});
    ASSERT_EQ(first["ok"], true) << first.dump();
    EXPECT_GT(first["rev"].get<std::uint64_t>(), rev.get<std::uint64_t>());
    EXPECT_EQ(call("save_state", {board_a, rev, "page-a"})["ok"], true);
    const std::string stored = slurp(state_file());

    // Page B still has the board of `rev`.
    const json refused = call("save_state", {board_b, rev, "page-b"});
    EXPECT_EQ(refused["stale"], true) << refused.dump();
    EXPECT_NE(refused["error"].get<std::string>().find("另一个窗口"), std::string::npos);
    EXPECT_EQ(refused["rev"], b().board_rev);
    EXPECT_EQ(slurp(state_file()), stored);
    EXPECT_EQ(b().groups[0]["name"], "A 的改动");
    // So is an export of B's board, and one without a page id.
    EXPECT_EQ(call("apply", {board_b, "copy", false, rev, "page-b"})["stale"], true);
    EXPECT_EQ(call("save_state", {board_b, rev})["stale"], true);

    // Loaded again, B saves; a caller that names no revision always may.
    const json again = call("current_payload");
    EXPECT_EQ(call("save_state", {board_b, again["rev"], "page-b"})["ok"], true);
    EXPECT_EQ(call("save_state", {board_a})["ok"], true);
    // Opening another project makes every board loaded before it old.
    const json before_switch = call("current_payload")["rev"];
    const std::string other = create(folder("Other"), "Other");
    ASSERT_FALSE(call("open_project", {other}).contains("error"));
    EXPECT_EQ(call("save_state", {board_a, before_switch, "page-a"})["stale"], true);
}

// Two copies of the application on one data folder (the window and an
// `ostrel --browser` beside it): a save over the other copy's newer board
// is refused on either side with the same message, and the newer board is
// what the refused side then holds.
TEST_F(BoardTest, ASecondCopyOfTheApplicationCannotSaveOverTheFirst) {
    BackendOptions opts;
    opts.app_support = b().app_support;
    opts.web_dir = root() / "web";
    opts.temp_dir = root() / "tmp";
    Backend browser(opts);
    auto in_browser = [&](const std::string& op, const json& args) { return call_operation(browser, op, args); };
    ASSERT_FALSE(in_browser("open_project", {id}).contains("error"));
    const json window_rev = call("current_payload")["rev"];
    const json browser_rev = in_browser("current_payload", json::array())["rev"];
    const auto board = [](const std::string& note) { return json::array({json{{"name", "组"}, {"note", note}}}); };

    ASSERT_EQ(in_browser("save_state", {board("浏览器里写的备注"), browser_rev, "page-b"})["ok"], true);
    const std::string stored = slurp(state_file());
    const json refused = call("save_state", {board("窗口里的旧看板"), window_rev, "page-w"});
    EXPECT_EQ(refused["stale"], true) << refused.dump();
    EXPECT_NE(refused["error"].get<std::string>().find("另一个窗口"), std::string::npos);
    EXPECT_EQ(slurp(state_file()), stored);
    EXPECT_EQ(call("current_payload")["groups"][0]["note"], "浏览器里写的备注");
    EXPECT_EQ(call("apply", {board("窗口里的旧看板"), "copy", false, window_rev, "page-w"})["stale"], true);

    // The window loads the board again and saves; now the browser's page is the older one.
    const json fresh = call("current_payload")["rev"];
    ASSERT_EQ(call("save_state", {board("窗口里的新备注"), fresh, "page-w"})["ok"], true);
    const json late = in_browser("save_state", {board("浏览器里的旧看板"), browser_rev, "page-b"});
    EXPECT_EQ(late["stale"], true) << late.dump();
    EXPECT_EQ(in_browser("current_payload", json::array())["groups"][0]["note"], "窗口里的新备注");

    // A write that races past the check at the start of an operation is
    // refused when it comes to the file.
    const json before = call("current_payload");
    ASSERT_EQ(in_browser("save_state", {board("又一条"), nullptr, nullptr})["ok"], true);
    EXPECT_THROW(b()._persist(), ws::StateConflict);
    EXPECT_EQ(in_browser("current_payload", json::array())["groups"][0]["note"], "又一条");
    EXPECT_EQ(json::parse(slurp(state_file()))["groups"][0]["note"], "又一条");
}

// Encoding works byte by byte: letters, digits and "-._~" pass through, other bytes become "%" and
// two upper-case hex digits. 镜 is three bytes in UTF-8 and so gives %E9%95%9C, while the lone byte
// \xff shows that the input need not be valid UTF-8.
TEST(VideoUrl, PercentEncoding) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"镜头 1.mp4", "%E9%95%9C%E5%A4%B4%201.mp4"},
        {"a#b%c.mp4", "a%23b%25c.mp4"},
        {"AZaz09-._~.MP4", "AZaz09-._~.MP4"},
        {"a+b&c=d?e", "a%2Bb%26c%3Dd%3Fe"},
        {"\x7f\xff", "%7F%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(ws::percent_encode(c.in), c.out);
}

TEST_F(BoardTest, VideoUrls) {
    spill(src / "镜头 1.mp4", "v");
    json top = clip_record("1", "镜头 1.mp4");
    EXPECT_EQ(b()._video_url("镜头 1.mp4", top), "videos/%E9%95%9C%E5%A4%B4%201.mp4");

    // Exported copy present: its address; gone while the first place holds
    // the file: the first place; gone at both places: still the copy.
    const std::string rel = "已分组/组_1/组_1_001.mp4";
    // Slashes stay as separators; just the names between them are encoded.
    const std::string copy_url = "videos/%E5%B7%B2%E5%88%86%E7%BB%84/%E7%BB%84_1/%E7%BB%84_1_001.mp4";
    json exported = clip_record("2", rel, true);
    // At this point the exported copy is not on disk yet. Writing it before the first expectation
    // would hide the fallback to the original place.
    spill(src / "a #1.mp4", "v");
    EXPECT_EQ(b()._video_url("a #1.mp4", exported), "videos/a%20%231.mp4");
    spill(src / rel, "v");
    EXPECT_EQ(b()._video_url("a #1.mp4", exported), copy_url);
    EXPECT_EQ(b()._video_url("gone.mp4", exported), copy_url);
    fs::remove(src / rel);
    EXPECT_EQ(b()._video_url("gone.mp4", exported), copy_url);

    // With no "rel" in the record the address comes from the clip's name, even though no such file
    // exists.
    json no_rel = json::object();
    EXPECT_EQ(b()._video_url("100%.mp4", no_rel), "videos/100%25.mp4");
}

TEST_F(BoardTest, PayloadShape) {
    b().meta["a.mp4"] = clip_record("aaaaaaaaaaaaaaaa", "a.mp4");
    b().meta["n.mp4"] = clip_record("bbbbbbbbbbbbbbbb", "n.mp4", false, true);
    b().meta["n.mp4"]["tag"] = "t";
    b().meta["bare.mp4"] = json{{"committed", true}, {"seconds", 2}, {"cols", 3}, {"aspect", 0.75}};
    b().groups = json::array({group_record("g1", {"a.mp4", "ghost.mp4", "n.mp4"}),
                              group_record("组01", {}), group_record("only ghosts", {"ghost.mp4"}),
                              json{{"origs", {"bare.mp4"}}}});
    b().last_scan = "2024-01-01 00:00";
    json p = call("current_payload");

    EXPECT_EQ(p["last_scan"], "2024-01-01 00:00");
    ASSERT_EQ(p["groups"].size(), 4u);
    const json& g1 = p["groups"][0];
    EXPECT_EQ(g1["hasNew"], true);
    ASSERT_EQ(g1["items"].size(), 2u);  // the clip without a record is left out
    const json expected_item = json::parse(R"({"id": "a.mp4", "name": "a.mp4",
        "sprite": "sprites/aaaaaaaaaaaaaaaa.jpg", "video": "videos/a.mp4", "cols": 12,
        "aspect": 0.5625, "seconds": 4, "committed": false, "isNew": false, "tag": "",
        "frame": 6, "prompt": "", "pick": false, "quality": null, "reasons": [], "figures": {"quality": null}})");
    EXPECT_EQ(g1["items"][0].dump(), expected_item.dump());  // keys in order too
    EXPECT_EQ(g1["items"][1]["tag"], "t");
    for (size_t i : {1u, 2u}) {
        EXPECT_TRUE(p["groups"][i]["items"].empty());
        EXPECT_EQ(p["groups"][i]["hasNew"], false);
    }
    const json& bare = p["groups"][3];
    EXPECT_EQ(bare["name"], "");
    EXPECT_EQ(bare["note"], "");
    EXPECT_EQ(bare["items"][0]["sprite"], "sprites/.jpg");
    EXPECT_EQ(bare["items"][0]["isNew"], false);
    EXPECT_EQ(bare["items"][0]["frame"], 0);
    EXPECT_EQ(bare["items"][0]["video"], "videos/bare.mp4");
    std::vector<std::string> keys;
    for (auto it = g1.begin(); it != g1.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "note", "prompt", "items", "hasNew", "suggested_pick",
                                              "suggest_reasons", "suggest_note"}));
    // Takes never measured: no suggestion, and the group says why.
    EXPECT_TRUE(g1["suggested_pick"].is_null());
    EXPECT_EQ(g1["suggest_note"], "还没有画质评分");
}

TEST(BoardNoProject, PayloadAndSave) {
    testing_ws::ScratchDir scratch;
    fs::create_directories(scratch.path() / "web");
    test::write_text(scratch.path() / "web" / "index.html", "<!doctype html>");
    Backend backend({scratch.path() / "app", scratch.path() / "web", scratch.path(), 0, {}});
    EXPECT_EQ(call_operation(backend, "current_payload", json::array()).dump(),
              R"({"groups":[],"last_scan":"","rev":1})");
    EXPECT_EQ(call_operation(backend, "save_state", {json::array()}),
              json({{"error", "没有打开项目"}}));
    EXPECT_EQ(call_operation(backend, "set_thumb_frame", {"x", 3}), json({{"ok", true}}));
}

TEST_F(BoardTest, SaveState) {
    b().meta["a.mp4"] = clip_record("1", "a.mp4");
    b().meta["b.mp4"] = clip_record("2", "b.mp4");
    b().meta["b.mp4"]["tag"] = "old";
    b().meta["b.mp4"]["prompt"] = "old";
    b().meta["off.mp4"] = clip_record("3", "off.mp4");
    b().meta["off.mp4"]["tag"] = "stays";

    json board = json::parse(R"([
      {"name": " 第一组 ", "note": "n", "prompt": "p",
       "clips": [{"id": "b.mp4", "frame": null}, {"id": "unknown.mp4", "tag": "x"},
                 {"id": "a.mp4", "tag": "hero", "prompt": "wide", "frame": 3.9}]},
      {"clips": null},
      {"name": "last"}
    ])");
    const json saved = call("save_state", {board});
    EXPECT_EQ(saved["ok"], true);
    EXPECT_EQ(saved["rev"], b().board_rev);  // the revision the page's next save is based on

    const json& m = b().meta;
    EXPECT_EQ(m["a.mp4"]["tag"], "hero");
    EXPECT_EQ(m["a.mp4"]["prompt"], "wide");
    EXPECT_EQ(m["a.mp4"]["frame"], 3);
    EXPECT_EQ(m["b.mp4"]["tag"], "");     // absent clears
    EXPECT_EQ(m["b.mp4"]["prompt"], "");
    EXPECT_EQ(m["b.mp4"]["frame"], 6);    // null leaves the frame
    EXPECT_EQ(m["off.mp4"]["tag"], "stays");
    EXPECT_FALSE(m.contains("unknown.mp4"));
    EXPECT_EQ(m["a.mp4"]["sig"], "1");

    json expected_groups = json::array({group_record(" 第一组 ", {"b.mp4", "unknown.mp4", "a.mp4"}),
                                        group_record("", {}), group_record("last", {})});
    expected_groups[0]["note"] = "n";
    expected_groups[0]["prompt"] = "p";
    EXPECT_EQ(b().groups.dump(), expected_groups.dump());
    json state = json::parse(slurp(state_file()));
    EXPECT_EQ(state["groups"], expected_groups);
    EXPECT_EQ(state["lib"], "Shots");

    // The unknown id stays in the group but is not shown.
    json p = call("current_payload");
    ASSERT_EQ(p["groups"][0]["items"].size(), 2u);
    EXPECT_EQ(p["groups"][0]["items"][0]["id"], "b.mp4");
    EXPECT_EQ(p["groups"][0]["items"][1]["frame"], 3);
}

// Saving is all or nothing: a board with one bad entry throws and leaves both the file and the
// clip records as they were.
TEST_F(BoardTest, BadBoardFailsAndWritesNothing) {
    b().meta["a.mp4"] = clip_record("1", "a.mp4");
    b().groups = json::array({group_record("g", {"a.mp4"})});
    b()._persist();
    const std::string before = slurp(state_file());
    const json meta_before = b().meta;

    // The first two boards put a valid change before the bad entry, which would expose code that
    // applies clips while still checking. In the others a frame is a boolean or too large for an
    // integer, an id is a number, or clips or the board itself is not an array. A null board
    // fails, although null clips are accepted.
    const char* bad_boards[] = {
        R"([{"clips": [{"id": "a.mp4", "tag": "changed"}, {"tag": "no id"}]}])",
        R"([{"clips": [{"id": "a.mp4", "tag": "changed"}, {"id": "a.mp4", "frame": "3"}]}])",
        R"([{"clips": [{"id": "a.mp4", "frame": true}]}])",
        R"([{"clips": [{"id": "a.mp4", "frame": 1e300}]}])",
        R"([{"clips": [{"id": 7}]}])",
        R"([{"clips": "a.mp4"}])",
        R"({"clips": []})",
        R"(null)",
    };
    for (const char* text : bad_boards) {
        EXPECT_THROW(call("save_state", {json::parse(text)}), PageFault) << text;
        EXPECT_EQ(slurp(state_file()), before) << text;
        EXPECT_EQ(b().meta, meta_before) << text;
    }
}

TEST_F(BoardTest, ThumbFrameInMemoryOnly) {
    b().meta["a.mp4"] = clip_record("1", "a.mp4");
    b().groups = json::array({group_record("g", {"a.mp4"})});
    b()._persist();
    const std::string before = slurp(state_file());
    EXPECT_EQ(call("set_thumb_frame", {"a.mp4", 9}), json({{"ok", true}}));
    EXPECT_EQ(b().meta["a.mp4"]["frame"], 9);
    EXPECT_EQ(slurp(state_file()), before);
    EXPECT_EQ(call("set_thumb_frame", {"nobody.mp4", 2}), json({{"ok", true}}));
    // contains() is needed here, as operator[] on the non-const records would itself add the key.
    EXPECT_FALSE(b().meta.contains("nobody.mp4"));
    // Reopening before the next write loses it.
    call("open_project", {id});
    // 6 is the frame that _persist() wrote before the change to 9.
    EXPECT_EQ(b().meta["a.mp4"]["frame"], 6);
}

}  // namespace
}  // namespace ostrel
