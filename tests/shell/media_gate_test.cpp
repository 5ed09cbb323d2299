// What the server lets the page load from the open project, against a
// source folder made to hurt: a page in it, links to files and folders
// elsewhere, a state file naming a page as a clip. Only the project's
// clips (a link to a clip kept elsewhere included), its sheets and the
// thumbnails are served; what is no clip or picture never runs as the page.
#include <gtest/gtest.h>

#include "shell_support.hpp"

namespace ostrel::test {
namespace {

TEST(MediaGate, OnlyWhatTheOpenProjectKnowsIsServed) {
    ServedBackend s;
    const fs::path src = s.tmp.path() / "src";
    const fs::path outside = s.tmp.path() / "outside";
    write_file(outside / "secret.txt", "secret");
    write_file(outside / "kept.mp4", "clip kept elsewhere");
    write_file(src / "a.mp4", "clip a");
    write_file(src / "evil.html", "<script>steal()</script>");
    write_file(src / "page.html", "<script>steal()</script>");
    write_file(src / "list.m3u8", "#EXTM3U\n#EXTINF:10,\nfile:///etc/passwd\n");
    write_file(src / "lib" / "组_1" / "组_1_001.mp4", "exported");
    fs::create_symlink(outside / "secret.txt", src / "link_secret.mp4");
    fs::create_symlink(outside / "kept.mp4", src / "kept.mp4");
    fs::create_directory_symlink("/", src / "top");
    write_file(s.backend->thumbs_dir() / "p1.jpg", "thumb");

    const std::string id = s.backend->create_project(src.string(), "p")["id"];
    auto rec = [](const std::string& rel) {
        return json{{"sig", "0123456789abcdef"}, {"rel", rel}, {"committed", rel.find('/') != std::string::npos},
                    {"seconds", 1}, {"cols", 1}, {"aspect", 0.5}};
    };
    // A state file that names a page as a clip, and clips whose folder is
    // made a link to elsewhere once the project is open.
    const json meta = {{"a.mp4", rec("a.mp4")},           {"kept.mp4", rec("kept.mp4")},
                       {"done.mp4", rec("lib/组_1/组_1_001.mp4")}, {"evil.html", rec("evil.html")},
                       {"moved.mp4", rec("lib/组_2/moved.mp4")}};
    write_file(s.backend->proj_dir() / id / "state.json", dump_file_json(json{{"groups", json::array()}, {"meta", meta}}));
    ASSERT_FALSE(s.backend->open_project(id).contains("error"));
    write_file(s.backend->proj_dir() / id / "sprites" / "0123456789abcdef.jpg", "sheet");
    write_file(outside / "moved.mp4", "moved elsewhere");
    fs::create_directory_symlink(outside, src / "lib" / "组_2");
    const std::string cookie = session_cookie(s);

    struct Row {
        const char* target;
        int status;
        const char* type;  // for 200
        const char* body;
        bool sandboxed;
    };
    const Row rows[] = {
        {"/videos/a.mp4", 200, "video/mp4", "clip a", false},
        {"/videos/kept.mp4", 200, "video/mp4", "clip kept elsewhere", false},
        {"/videos/lib/%E7%BB%84_1/%E7%BB%84_1_001.mp4", 200, "video/mp4", "exported", false},
        {"/videos/a.mp4?frame=0&of=1", 200, "video/mp4", "clip a", false},
        {"/videos/evil.html", 200, "application/octet-stream", "<script>steal()</script>", true},
        {"/sprites/0123456789abcdef.jpg", 200, "image/jpeg", "sheet", false},
        {"/projthumbs/p1.jpg", 200, "image/jpeg", "thumb", false},
        {"/videos/page.html", 404, "", "", false},           // no clip of the project
        {"/videos/list.m3u8", 404, "", "", false},
        {"/videos/link_secret.mp4", 404, "", "", false},     // a link to a file elsewhere
        {"/videos/top/etc/passwd", 404, "", "", false},     // a linked folder
        {"/videos/top/", 404, "", "", false},
        {"/videos/", 404, "", "", false},                    // no listings
        {"/videos", 404, "", "", false},
        {"/videos/lib/", 404, "", "", false},
        {"/videos/lib/%E7%BB%84_2/moved.mp4", 404, "", "", false},  // its folder leads elsewhere now
        {"/videos/../../outside/secret.txt", 404, "", "", false},
        {"/sprites/", 404, "", "", false},
        {"/sprites/../state.json", 404, "", "", false},
        {"/projthumbs/", 404, "", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        const Response r = get(s.port(), row.target, {cookie});
        ASSERT_EQ(r.status, row.status) << r.raw;
        if (row.status != 200) {
            EXPECT_EQ(r.body.find("secret"), std::string::npos);
            continue;
        }
        EXPECT_EQ(r.header("Content-Type"), row.type);
        EXPECT_EQ(r.body, row.body);
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.header("Content-Security-Policy").value_or(""), row.sandboxed ? "sandbox" : "");
        EXPECT_EQ(r.header("Content-Disposition").value_or(""), row.sandboxed ? "attachment" : "");
        const Response part = get(s.port(), row.target, {cookie, "Range: bytes=0-2"});
        EXPECT_EQ(part.status, 206);
        EXPECT_EQ(part.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(part.header("Content-Security-Policy").value_or(""), row.sandboxed ? "sandbox" : "");
    }
    // After the project is deleted, none of its clips is served.
    s.backend->delete_project(id);
    EXPECT_EQ(get(s.port(), "/videos/a.mp4", {cookie}).status, 404);
}

}  // namespace
}  // namespace ostrel::test
