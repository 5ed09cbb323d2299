// Preview copies of clips the window cannot decode: made once with ffmpeg
// (H.264, small), kept in the project folder, and served with byte ranges
// only once made for a clip of the open project: never a file named by the
// request alone, and nothing of a project no longer open.
#include <gtest/gtest.h>

#include "core/discovery.hpp"
#include "core/process.hpp"
#include "tests/shell/shell_support.hpp"
#include "webgui/shell/operations.hpp"

namespace ostrel::test {
namespace {

void hevc_clip(const fs::path& file, double seconds) {
    fs::create_directories(file.parent_path());
    const auto r = core::run_process({core::_find_ffmpeg(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc2=size=320x180:rate=10", "-t", std::to_string(seconds), "-c:v",
                                      "libx265", "-x265-params", "log-level=none", "-tag:v", "hvc1", "-pix_fmt",
                                      "yuv420p", file.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::string codec_of(const fs::path& file) {
    const auto r = core::run_process({core::_find_binary("ffprobe"), "-v", "error", "-select_streams", "v:0",
                                      "-show_entries", "stream=codec_name", "-of", "csv=p=0", file.string()});
    return r.out.substr(0, r.out.find_first_of("\r\n"));
}

TEST(PreviewCopies, MadeOnceAndServedOnlyForTheOpenProject) {
    ServedBackend s;
    Backend& b = *s.backend;
    const fs::path src = s.tmp.path() / "clips";
    hevc_clip(src / "take.mp4", 1.5);
    const json made = call_operation(b, "create_project", json::array({src.string(), "预览"}));
    ASSERT_FALSE(call_operation(b, "open_project", json::array({made["id"]})).contains("error"));
    const std::string sig = Backend::_sig(src / "take.mp4");
    b.meta["take.mp4"] = json{{"sig", sig}, {"rel", "take.mp4"}, {"committed", false}, {"isNew", false}, {"tag", ""},
                              {"prompt", ""}, {"frame", 0}, {"seconds", 2}, {"cols", 1}, {"aspect", 0.5625}};
    const std::string cookie = session_cookie(s);
    const std::string target = "/previews/" + sig + ".mp4";

    // Nothing is served before the copy is made, even a file put there by hand.
    write_file(*b.proj / "previews" / (sig + ".mp4"), "not made by the application");
    EXPECT_EQ(get(s.port(), target, {cookie}).status, 404);
    fs::remove(*b.proj / "previews" / (sig + ".mp4"));

    const json r = call_operation(b, "preview_clip", json::array({"take.mp4"}));
    ASSERT_EQ(r, (json{{"url", "previews/" + sig + ".mp4"}})) << r.dump();
    const fs::path copy = *b.proj / "previews" / (sig + ".mp4");
    EXPECT_EQ(codec_of(copy), "h264");
    const auto before = fs::last_write_time(copy);
    EXPECT_EQ(call_operation(b, "preview_clip", json::array({"take.mp4"})), r);
    EXPECT_EQ(fs::last_write_time(copy), before) << "made once";

    const Response part = get(s.port(), target, {cookie, "Range: bytes=0-99"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, read_file(copy).substr(0, 100));
    EXPECT_EQ(get(s.port(), target, {}).status, 403) << "the page's session only";
    const std::vector<std::string> others = {"/previews/" + sig + ".jpg", "/previews/../state.json",
                                             "/previews/" + sig + ".mp4/x", "/previews/%2E%2E/state.json", "/previews/"};
    for (const std::string& other : others)
        EXPECT_EQ(get(s.port(), other, {cookie}).status, 404) << other;

    // A clip without a file says why; an unknown clip too.
    b.meta["gone.mp4"] = b.meta["take.mp4"];
    b.meta["gone.mp4"]["rel"] = "gone.mp4";
    b.meta["gone.mp4"]["sig"] = "0123456789abcdef";
    EXPECT_NE(call_operation(b, "preview_clip", json::array({"gone.mp4"})).value("error", "").find("视频文件不在了"),
              std::string::npos);
    EXPECT_EQ(call_operation(b, "preview_clip", json::array({"nobody.mp4"})), error_record("找不到该视频"));
    // A file nothing can decode: the reason, not a black pane.
    write_file(src / "broken.mp4", "no video in here");
    b.meta["broken.mp4"] = b.meta["gone.mp4"];
    b.meta["broken.mp4"]["rel"] = "broken.mp4";
    b.meta["broken.mp4"]["sig"] = Backend::_sig(src / "broken.mp4");
    EXPECT_NE(call_operation(b, "preview_clip", json::array({"broken.mp4"})).value("error", "").find("无法解码"),
              std::string::npos);

    // Another project opened: the copy of the first is no longer served.
    const fs::path other_src = s.tmp.path() / "other";
    fs::create_directories(other_src);
    const json second = call_operation(b, "create_project", json::array({other_src.string(), "别的"}));
    ASSERT_FALSE(call_operation(b, "open_project", json::array({second["id"]})).contains("error"));
    EXPECT_EQ(get(s.port(), target, {cookie}).status, 404);
}

}  // namespace
}  // namespace ostrel::test
