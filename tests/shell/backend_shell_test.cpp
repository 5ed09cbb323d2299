// The Backend's shell side: work folder, start-up, links, the folder picker
// and full screen (with a stand-in window: the platform's toolkit is not
// what is tested here), progress before the server runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>

#include "shell_support.hpp"
#include "webgui/shell/operations.hpp"
#include "webgui/shell/window.hpp"

namespace ostrel::test {
namespace {

// Builds real Backends on temporary folders and judges them by what reaches the disk, by HTTP
// answers and by the JSON that operations return. Cases about construction or start-up failures
// fill in BackendOptions themselves, while the others borrow a ServedBackend. Dialogs and full
// screen go through the fake window, whose folder answers are queued beforehand and whose toggles
// are counted. Backend holds it as a raw pointer to a local declared after the backend, which is
// therefore destroyed first, so those tests reset the pointer before they return.
class FakeWindow : public Window {
public:
    void run() override {}
    std::optional<fs::path> pick_folder() override {
        // An exhausted queue reads as a cancelled dialog, the same value as a queued std::nullopt;
        // calling front() on an empty deque would be undefined.
        if (answers.empty()) return std::nullopt;
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
    bool toggle_fullscreen() override {
        // Counted before the outcome is known, so a toggle that fails still shows up in the count.
        ++toggles;
        return toggle_works;
    }
    std::deque<std::optional<fs::path>> answers;
    int toggles = 0;
    bool toggle_works = true;
};

TEST(BackendShell, WorkFolderHoldsACopyOfThePage) {
    TempDir tmp;
    write_file(tmp.path() / "web" / "index.html", "<p>x</p>");
    write_file(tmp.path() / "web" / "css" / "app.css", "body{}");
    BackendOptions o;
    o.app_support = tmp.path() / "app";
    o.web_dir = tmp.path() / "web";
    o.temp_dir = tmp.path();
    Backend b(o);
    EXPECT_EQ(b.work.parent_path(), tmp.path());
    // rfind with position 0 can match only at the start, so a result of 0 means the name begins
    // with the prefix.
    EXPECT_EQ(b.work.filename().string().rfind("lumbra_", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(b.work.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions:
    // owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(b.work / "index.html"), "<p>x</p>");
    EXPECT_EQ(read_file(b.work / "css" / "app.css"), "body{}");
    EXPECT_EQ(b.token().size(), 32u);
    EXPECT_EQ(b.port, 0);
    EXPECT_EQ(b.window, nullptr);

    BackendOptions other = o;
    // The first Backend is still alive on the same temporary folder, so a fixed folder name would
    // collide here.
    Backend b2(other);
    EXPECT_NE(b2.work, b.work);
    EXPECT_NE(b2.token(), b.token());

    // The work folder goes when the application ends, its links with it and
    // nothing they lead to.
    fs::path gone;
    write_file(tmp.path() / "clips" / "a.mp4", "clip");
    {
        // The scope's end runs the destructor. The link leads outside the work folder, so removal
        // has to delete the link itself and not walk through it into the clips.
        Backend b3(o);
        b3.serve();
        b3._link("videos", tmp.path() / "clips");
        gone = b3.work;
        // Asserted first, because the clip surviving would prove nothing if the link had never
        // been made.
        ASSERT_TRUE(fs::is_symlink(gone / "videos"));
    }
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_EQ(read_file(tmp.path() / "clips" / "a.mp4"), "clip");
}

// Missing page assets and a missing temporary folder fail in the constructor; the thumbnail folder
// and the port fail only in serve(). The try blocks are placed accordingly.
TEST(BackendShell, StartUpFailuresSayWhat) {
    TempDir tmp;
    BackendOptions o;
    o.app_support = tmp.path() / "app";
    o.web_dir = tmp.path() / "no-web";
    o.temp_dir = tmp.path();
    try {
        Backend b(o);
        // FAIL() records the failure and returns from the test without throwing, so the catch sees
        // only what the constructor threw.
        FAIL() << "no page assets must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no-web"), std::string::npos) << e.what();
    }

    write_file(tmp.path() / "web" / "index.html", "x");
    o.web_dir = tmp.path() / "web";
    o.temp_dir = tmp.path() / "missing-temp";
    // The braces matter: Backend(o); as a statement would declare a new variable named o instead
    // of building a Backend from the options.
    EXPECT_THROW(Backend{o}, std::runtime_error);

    // THUMBS cannot be made where a file stands.
    o.temp_dir = tmp.path();
    write_file(tmp.path() / "file-not-folder", "x");
    o.app_support = tmp.path() / "file-not-folder";
    {
        // Built outside the try, since construction must still succeed with an unusable
        // application folder.
        Backend b(o);
        try {
            b.serve();
            FAIL() << "THUMBS in a file must fail";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("缩略图"), std::string::npos) << e.what();
        }
    }

    // A port that is taken.
    ServedBackend first;
    // Back to a usable application folder, so that the occupied port is the only thing left to
    // fail.
    o.app_support = tmp.path() / "app";
    Backend second(o);
    try {
        second.serve("127.0.0.1", first.port());
        FAIL() << "a taken port must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("监听"), std::string::npos) << e.what();
    }
}

TEST(BackendShell, ServeLinksThumbnailsAndFollowsRelinking) {
    ServedBackend s;
    EXPECT_GT(s.port(), 0);
    EXPECT_TRUE(fs::is_symlink(s.work() / "projthumbs"));
    write_file(s.backend->thumbs_dir() / "p1.jpg", "thumb");
    const std::string cookie = session_cookie(s);
    const auto get = [&cookie](int port, const std::string& target, std::vector<std::string> extra = {}) {
        extra.push_back(cookie);
        // Qualified because the plain name would mean the lambda itself, whose type is not yet
        // deduced here.
        return test::get(port, target, extra);
    };
    const Response thumb = get(s.port(), "/projthumbs/p1.jpg");
    EXPECT_EQ(thumb.status, 200);
    EXPECT_EQ(thumb.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(thumb.body, "thumb");

    // Clips are served from the open project's folder: after another
    // project is opened, from that one's.
    auto project_on = [&](const fs::path& folder, const std::string& content) {
        write_file(folder / "a.mp4", content);
        const std::string id = s.backend->create_project(folder.string(), folder.filename().string())["id"];
        // Writing the state by hand spares an analysis, so the clip can be a few bytes of text
        // instead of a real video.
        write_file(s.backend->proj_dir() / id / "state.json",
                   R"({"groups": [], "meta": {"a.mp4": {"sig": "0123456789abcdef", "rel": "a.mp4", "committed": false,
                       "seconds": 1, "cols": 1, "aspect": 0.5}}})");
        return id;
    };
    // Both folders hold a clip of the same name with different content, so the body alone tells
    // which folder the link leads to.
    const std::string one = project_on(s.tmp.path() / "one", "first");
    const std::string two = project_on(s.tmp.path() / "two", "second");
    ASSERT_FALSE(s.backend->open_project(one).contains("error"));
    EXPECT_EQ(get(s.port(), "/videos/a.mp4").body, "first");
    ASSERT_FALSE(s.backend->open_project(two).contains("error"));
    EXPECT_EQ(get(s.port(), "/videos/a.mp4").body, "second");
    // Range ends are inclusive: bytes 1 to 2 of "second" are "ec".
    EXPECT_EQ(get(s.port(), "/videos/a.mp4", {"Range: bytes=1-2"}).body, "ec");
    // A clip whose file went away answers 404.
    fs::remove(s.tmp.path() / "two" / "a.mp4");
    EXPECT_EQ(get(s.port(), "/videos/a.mp4").status, 404);
    ASSERT_FALSE(s.backend->open_project(one).contains("error"));
    EXPECT_EQ(get(s.port(), "/videos/a.mp4").body, "first");
}

TEST(BackendShell, ARealFolderInThePageAssetsKeepsItsPlace) {
    TempDir tmp;
    write_file(tmp.path() / "web" / "index.html", "x");
    // Copied into the work folder with the other assets, where it occupies the name the link would
    // need.
    write_file(tmp.path() / "web" / "videos" / "keep.txt", "kept");
    write_file(tmp.path() / "clips" / "a.mp4", "clip");
    BackendOptions o;
    o.app_support = tmp.path() / "app";
    o.web_dir = tmp.path() / "web";
    o.temp_dir = tmp.path();
    Backend b(o);
    b.serve();
    b._link("videos", tmp.path() / "clips");  // silently not made
    EXPECT_FALSE(fs::is_symlink(b.work / "videos"));
    // A page asset, so served without the session.
    EXPECT_EQ(get(b.port, "/videos/a.mp4").status, 404);
    EXPECT_EQ(get(b.port, "/videos/keep.txt").body, "kept");
}

TEST(BackendShell, PickFolder) {
    ServedBackend s(false);
    // No window, no dialog: an error record that tells the user to type the path.
    EXPECT_TRUE(call_operation(*s.backend, "pick_folder", json::array()).contains("error"));

    FakeWindow w;
    s.backend->window = &w;
    const fs::path clips = s.tmp.path() / "素材 一";
    write_file(clips / "a.mp4", "x");
    write_file(clips / "b.MOV", "x");
    write_file(clips / "notes.txt", "x");
    const fs::path none = s.tmp.path() / "empty";
    fs::create_directories(none);
    // Taken in this order by the three calls below: two clips, no clips, a cancelled dialog.
    w.answers = {clips, none, std::nullopt};

    const json picked = call_operation(*s.backend, "pick_folder", json::array());
    // a.mp4 and b.MOV make 2: the extension's case does not matter, and notes.txt is not counted.
    EXPECT_EQ(picked, (json{{"path", clips.string()}, {"count", 2}, {"name", "素材 一"}}));
    EXPECT_EQ(call_operation(*s.backend, "pick_folder", json::array())["count"], 0);
    // Cancelling gives JSON null, unlike the error record returned when there is no window.
    EXPECT_EQ(call_operation(*s.backend, "pick_folder", json::array()), nullptr);  // cancelled
    s.backend->window = nullptr;
}

TEST(BackendShell, ACallArrivingBeforeTheWindowIsSetWaitsForIt) {
    ServedBackend s(false);
    s.backend->listen();
    // The port is known and a call comes at once ...
    Client early(s.port());
    early.send_all("POST /api/call/pick_folder HTTP/1.0\r\nHost: " + s.host() + "\r\nX-Ostrel-Token: " +
                   s.backend->token() + "\r\nContent-Length: 2\r\n\r\n[]");
    // ... and is answered only once the window is there.
    FakeWindow w;
    const fs::path clips = s.tmp.path() / "早";
    write_file(clips / "a.mp4", "x");
    w.answers = {clips};
    // Set before serving starts; the other way round, the waiting call could be answered as if
    // there were no window.
    s.backend->window = &w;
    s.backend->start_serving();
    const Response r = parse_response(early.receive_all());
    EXPECT_EQ(json::parse(r.body)["result"]["name"], "早") << r.raw;
    s.backend->window = nullptr;
}

TEST(BackendShell, TheLauncherIsTheOwnersAlone) {
    ServedBackend s;
    const fs::path launcher = s.backend->write_launcher();
    EXPECT_EQ(launcher.parent_path(), s.work());
    struct stat st {};
    ASSERT_EQ(::stat(launcher.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(s.work().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(read_file(launcher).find(s.backend->page_url()), std::string::npos);
    // The token follows the '#', and browsers do not send that part of an address in requests.
    EXPECT_EQ(s.backend->page_url(),
              "http://127.0.0.1:" + std::to_string(s.port()) + "/index.html#token=" + s.backend->token());
    // Not served, not even to the page.
    EXPECT_EQ(get(s.port(), "/" + launcher.filename().string(), {session_cookie(s)}).status, 404);
}

TEST(BackendShell, FullScreenTogglesOnlyOnChange) {
    ServedBackend s(false);
    auto fullscreen = [&](const json& on) {
        // The flag is wrapped in a list, as operations take their arguments by position.
        return call_operation(*s.backend, "set_fullscreen", json::array({on}));
    };
    // Without a window nothing changes.
    EXPECT_EQ(fullscreen(true), (json{{"ok", true}, {"fullscreen", false}}));

    FakeWindow w;
    s.backend->window = &w;
    EXPECT_EQ(fullscreen(true), (json{{"ok", true}, {"fullscreen", true}}));
    EXPECT_EQ(fullscreen(true), (json{{"ok", true}, {"fullscreen", true}}));
    EXPECT_EQ(w.toggles, 1);
    // The first value switches full screen off and brings the count to 2; the others count as off
    // too and find nothing to change.
    for (const json& off : {json(false), json(nullptr), json(0), json(""), json::array(), json::object()}) {
        EXPECT_EQ(fullscreen(off)["fullscreen"], false) << off.dump();
    }
    EXPECT_EQ(w.toggles, 2);
    // A list holding 0 is on because it is not empty, and 0.5 is on because it is not cut down to
    // an integer. Only the first of these toggles.
    for (const json& on : {json(1), json("x"), json::array({0}), json(0.5)}) {
        EXPECT_EQ(fullscreen(on)["fullscreen"], true) << on.dump();
    }
    EXPECT_EQ(w.toggles, 3);
    // A toggle that fails leaves the flag as it was, and still says ok.
    w.toggle_works = false;
    EXPECT_EQ(fullscreen(false), (json{{"ok", true}, {"fullscreen", true}}));
    EXPECT_EQ(w.toggles, 4);
    s.backend->window = nullptr;
}

TEST(BackendShell, ProgressBeforeTheServerRunsDoesNothing) {
    ServedBackend s(false);
    EXPECT_NO_THROW(s.backend->_progress("分析画面", 1, 1, "a.mp4"));
    // Even a sink that throws must not break the operation reporting its progress.
    s.backend->event_sink = [](const json&) { throw std::runtime_error("page gone"); };
    EXPECT_NO_THROW(s.backend->_progress("分析画面", 1, 1, "a.mp4"));
}

}  // namespace
}  // namespace ostrel::test
