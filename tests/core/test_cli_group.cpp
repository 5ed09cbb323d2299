// `ostrel group` end to end on tiny real clips: JSON output, text output,
// export, and the one-line errors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <map>
#include <set>

#include "cli/group.hpp"
#include "core/discovery.hpp"
#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/fileio.hpp"
#include "support/test_support.hpp"

using ostrel::test::ClipOptions;
using ostrel::test::make_clip;
using ostrel::test::TempDir;
namespace fs = std::filesystem;

namespace {

// What one in-process run leaves behind: the value run_group_command returned and the complete
// text of each stream. The streams stay apart so that a test can demand an empty stdout while
// matching the error line exactly, and err doubles as the explanation printed when an exit code is
// not the expected one.
struct CmdResult {
    int code;
    std::string out, err;
};

// Runs the command in this process with stdout and stderr sent to files.
CmdResult group(std::vector<std::string> args) {
    // Holds only the two capture files. Being separate from the calling test's folder, it cannot
    // add "out" or "err" to the directory the command is listing.
    TempDir d;
    args.insert(args.begin(), "group");
    std::vector<char*> argv;
    // The pointers lead into the strings owned by args, so args must not change after this loop.
    // That is why "group" is inserted first. The null added below is argv[argc] and is not counted
    // in the size passed on.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Empties the buffers before the descriptors are switched. Text still waiting from the test
    // runner would otherwise land in the capture file and break the exact comparisons.
    std::fflush(stdout);
    std::cout.flush();
    std::fflush(stderr);
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    const int fo = ::open((d / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fe = ::open((d / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fo, 1);
    ::dup2(fe, 2);
    const int code = ostrel::cli::run_group_command(int(args.size()), argv.data());
    // Flushes again while descriptors 1 and 2 still lead to the files. Output left in a buffer
    // here would go to the real stdout after the switch back and be missing from the result.
    std::fflush(stdout);
    std::cout.flush();
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    // Descriptors 1 and 2 are already restored, so the four extra ones can go. Without this each
    // call would use up four more.
    for (int fd : {saved_out, saved_err, fo, fe}) ::close(fd);
    // The strings are read before d is destroyed and its files with it. A capture file that cannot
    // be read counts as empty output.
    return {code, ostrel::core::read_file(d / "out").value_or(""), ostrel::core::read_file(d / "err").value_or("")};
}

// Drops the order of the groups and of the names inside them, so a comparison checks membership
// alone. A name listed twice in one group would collapse and go unnoticed. Checks that care about
// order compare the JSON arrays directly.
std::set<std::set<std::string>> as_sets(const nlohmann::json& groups) {
    std::set<std::set<std::string>> s;
    for (const auto& g : groups) s.insert(g.get<std::set<std::string>>());
    return s;
}

}  // namespace

TEST(CliGroup, JsonTextAndExportOnRealClips) {
    TempDir d;
    const fs::path clips = d / "clips";
    fs::create_directories(clips);
    // Two shots, two takes each (the second take slightly brighter), a
    // broken file and a file that is not a clip.
    make_clip(clips / "a1.mp4", 3, ClipOptions{}.with_source("testsrc2"));
    make_clip(clips / "a2.mp4", 3, ClipOptions{}.with_source("testsrc2").with_filters("eq=brightness=0.04"));
    make_clip(clips / "b1.mp4", 3, ClipOptions{}.with_source("mandelbrot"));
    make_clip(clips / "b2.MOV", 3, ClipOptions{}.with_source("mandelbrot").with_filters("eq=brightness=0.04"));
    ostrel::test::write_text(clips / "bad.mp4", "not a clip");
    ostrel::test::write_text(clips / "notes.txt", "x");

    const CmdResult r = group({clips.string(), "--json", "--jobs", "2"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("{\"threshold\": ")) << r.out;
    const auto j = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"threshold", "suggested", "groups", "failed", "suggested_pick", "quality"}));
    ASSERT_TRUE(j["suggested"].is_number());
    EXPECT_EQ(j["threshold"], j["suggested"]);
    EXPECT_EQ(as_sets(j["groups"]), (std::set<std::set<std::string>>{{"a1.mp4", "a2.mp4"}, {"b1.mp4", "b2.MOV"}}));
    ASSERT_EQ(j["failed"].size(), 1u);
    EXPECT_EQ(j["failed"][0]["file"], "bad.mp4");
    EXPECT_EQ(j["failed"][0]["error"], "不是视频文件");
    EXPECT_NE(r.err.find("[1/5] a1.mp4"), std::string::npos) << r.err;  // plain progress lines off a terminal

    // A threshold above every similarity: single groups in clip order.
    const CmdResult high = group({clips.string(), "--json", "--threshold=1.5"});
    ASSERT_EQ(high.code, 0);
    const auto jh = nlohmann::json::parse(high.out);
    EXPECT_EQ(jh["threshold"], 1.5);
    EXPECT_EQ(jh["suggested"], j["suggested"]);
    EXPECT_EQ(jh["groups"], nlohmann::json::parse(R"([["a1.mp4"], ["a2.mp4"], ["b1.mp4"], ["b2.MOV"]])"));

    // Text output and an export by copy; a second export into the same
    // folder is refused without touching anything.
    const fs::path lib = d / "lib";
    const CmdResult text = group({clips.string(), "--export", lib.string(), "--mode", "copy"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("组01（2）："), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("组02（2）："), std::string::npos) << text.out;
    std::set<std::string> exported;
    for (auto& e : fs::recursive_directory_iterator(lib))
        if (e.is_regular_file()) exported.insert(e.path().lexically_relative(lib).string());
    EXPECT_EQ(exported, (std::set<std::string>{"组01/组01_001.mp4", "组01/组01_002.mp4", "组02/组02_001.mp4",
                                               "组02/组02_002.mov"}));
    EXPECT_EQ(ostrel::core::list_videos(clips).size(), 5u);  // copies: sources stay

    const CmdResult again = group({clips.string(), "--export", lib.string()});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("目标文件已存在"), std::string::npos) << again.err;
}

TEST(CliGroup, CsvListOfTheGroups) {
    TempDir d;
    const fs::path clips = d / "clips";
    fs::create_directories(clips);
    make_clip(clips / "a1.mp4", 3, ClipOptions{}.with_source("testsrc2").with_metadata("comment", "彩条，推近"));
    make_clip(clips / "a2.mp4", 3, ClipOptions{}.with_source("testsrc2").with_filters("eq=brightness=0.04"));
    make_clip(clips / "b1.mp4", 2, ClipOptions{}.with_source("mandelbrot").with_size("128x96"));
    ostrel::test::write_text(clips / "a2.txt", "写在旁边的提示词");
    const fs::path lib = d / "lib", list = d / "list.csv";

    const CmdResult r = group({clips.string(), "--threshold", "0.3", "--export", lib.string(), "--csv", list.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto rows = ostrel::test::read_csv(list);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0][3], "原文件名");
    std::map<std::string, std::vector<std::string>> by_orig;
    for (size_t i = 1; i < rows.size(); ++i) by_orig[rows[i][3]] = rows[i];
    ASSERT_EQ(by_orig.size(), 3u);
    for (const auto& [orig, row] : by_orig) {
        // Where the export put it, byte for byte the clip of that name.
        EXPECT_EQ(ostrel::core::read_file(lib / row[0] / row[2]), ostrel::core::read_file(clips / orig)) << orig;
        EXPECT_EQ(row[5], "否");
    }
    EXPECT_EQ(by_orig["a1.mp4"][6], "彩条，推近");
    EXPECT_EQ(by_orig["a2.mp4"][6], "写在旁边的提示词");
    EXPECT_EQ(by_orig["a1.mp4"][8], "160 × 90");
    EXPECT_EQ(by_orig["b1.mp4"][8], "128 × 96");
    EXPECT_EQ(by_orig["b1.mp4"][7], "2");
    // The two takes of one shot are in one group and alike; the other clip is alone.
    EXPECT_EQ(by_orig["a1.mp4"][0], by_orig["a2.mp4"][0]);
    EXPECT_EQ(by_orig["a1.mp4"][9], by_orig["a2.mp4"][9]);
    EXPECT_FALSE(by_orig["a1.mp4"][9].empty());
    EXPECT_EQ(by_orig["b1.mp4"][9], "");

    // A file that is not a list is never replaced; that is told before
    // anything is analysed or exported.
    ostrel::test::write_text(d / "mine.csv", "my own table");
    const CmdResult kept = group({clips.string(), "--export", (d / "moved").string(), "--mode", "move",
                                  "--csv", (d / "mine.csv").string()});
    EXPECT_EQ(kept.code, 1);
    EXPECT_NE(kept.err.find("不会覆盖"), std::string::npos) << kept.err;
    EXPECT_EQ(kept.out, "");
    EXPECT_FALSE(fs::exists(d / "moved"));
    EXPECT_EQ(ostrel::core::read_file(d / "mine.csv"), "my own table");
}

TEST(CliGroup, SuggestedTakeAndQuality) {
    TempDir d;
    const fs::path clips = d / "clips";
    fs::create_directories(clips);
    const ClipOptions shot = ClipOptions{}.with_source("testsrc2").with_size("320x180").with_rate(12);
    make_clip(clips / "sharp.mp4", 3, shot);
    make_clip(clips / "soft.mp4", 3, ClipOptions(shot).with_filters("gblur=sigma=2"));
    make_clip(clips / "other.mp4", 3, ClipOptions{}.with_source("mandelbrot"));
    const fs::path list = d / "list.csv";

    // All in one group: the sharp take is suggested, each clip rated.
    const CmdResult r = group({clips.string(), "--json", "--threshold", "-1", "--csv", list.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["groups"].size(), 1u);
    EXPECT_EQ(j["suggested_pick"], nlohmann::json::array({"sharp.mp4"}));
    for (const char* name : {"sharp.mp4", "soft.mp4", "other.mp4"}) {
        ASSERT_TRUE(j["quality"][name].is_number()) << j["quality"].dump();
        EXPECT_GT(j["quality"][name].get<double>(), 0.0);
        EXPECT_LE(j["quality"][name].get<double>(), 1.0);
    }
    EXPECT_GT(j["quality"]["sharp.mp4"].get<double>(), j["quality"]["soft.mp4"].get<double>());
    // The list's last column is the same quality.
    const auto rows = ostrel::test::read_csv(list);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].back(), "画质");
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_NEAR(std::stod(rows[i].back()), j["quality"][rows[i][3]].get<double>(), 0.006) << rows[i][3];

    // Alone in its group, a clip has nothing to choose from.
    const CmdResult alone = group({clips.string(), "--json", "--threshold", "1.5"});
    ASSERT_EQ(alone.code, 0) << alone.err;
    const auto ja = nlohmann::json::parse(alone.out);
    EXPECT_EQ(ja["suggested_pick"], nlohmann::json::array({nullptr, nullptr, nullptr}));
    // The text says which take to keep and why.
    const CmdResult text = group({clips.string(), "--threshold", "-1"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("建议保留：sharp.mp4"), std::string::npos) << text.out;
}

// Status 1 means the arguments were understood but the work could not be done; status 2 means the
// arguments themselves were refused.
TEST(CliGroup, ClearErrors) {
    TempDir d;
    const CmdResult missing = group({(d / "nope").string()});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "文件夹不存在：" + (d / "nope").string() + "\n");

    // Even with --json nothing is written to stdout on failure, so a reader of the JSON gets no
    // partial object.
    const CmdResult empty = group({d.path().string(), "--json"});
    EXPECT_EQ(empty.code, 1);
    EXPECT_EQ(empty.err, "文件夹里没有视频：" + d.path().string() + "\n");
    EXPECT_EQ(empty.out, "");

    // The folder used here has no videos, which alone would give status 1. Getting 2 shows that
    // the arguments are judged before the folder's contents.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {},
             {d.path().string(), "--threshold", "abc"},
             {d.path().string(), "--threshold"},
             {d.path().string(), "--mode", "move"},
             {d.path().string(), "--export", "x", "--mode", "link"},
             {d.path().string(), "--jobs", "0"},
             {d.path().string(), "--frobnicate"},
             {d.path().string(), "other"}}) {
        const CmdResult bad = group(args);
        // The helper took a copy, so args is still as listed above. The first entry is empty, and
        // back() on an empty vector is undefined.
        EXPECT_EQ(bad.code, 2) << (args.empty() ? "" : args.back());
        EXPECT_TRUE(bad.err.starts_with("ostrel group：")) << bad.err;
    }
}

// A folder made to hurt: a playlist in a clip's name that names a pipe (it
// would be waited on for ever), the pipe itself, a still picture, a folder
// and a link loop with clip names, and two clips too short for one frame a
// second. The program, with the frame decoder and with ffmpeg runs alone,
// ends, takes a frame of the short clips and names every file it could not
// read with the reason. (Run as a program with a time limit far above what
// it needs, so that a hang fails the test instead of holding it up.)
TEST(CliGroup, AHostileFolderNeitherHangsNorHidesWhatItCouldNotRead) {
    TempDir d;
    const std::string ff = ostrel::core::_find_ffmpeg();
    make_clip(d / "good.mp4", 2.0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=0.3", (d / "short.mp4").string()},
          std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10", "-frames:v", "1", (d / "one.mp4").string()},
          std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=s=160x90", "-frames:v", "1", (d / "pic.jpg").string()}}) {
        std::vector<std::string> argv = {ff, "-v", "error", "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(ostrel::core::run_process(argv).exit_code, 0);
    }
    fs::rename(d / "pic.jpg", d / "pic.mp4");
    ASSERT_EQ(::mkfifo((d / "fifo.ts").c_str(), 0600), 0);
    ostrel::test::write_text(d / "evil.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfifo.ts\n#EXT-X-ENDLIST\n");
    fs::create_directory(d / "take.mp4");
    fs::create_symlink(d / "loop.mkv", d / "loop.mkv");

    const std::map<std::string, std::string> failed = {
        {"evil.mp4", ostrel::core::CLIP_NOT_VIDEO}, {"fifo.ts", ostrel::core::CLIP_NOT_A_FILE},
        {"loop.mkv", ostrel::core::CLIP_LINK_LOOP}, {"pic.mp4", ostrel::core::CLIP_PICTURE},
        {"take.mp4", ostrel::core::CLIP_FOLDER}};
    for (const char* decoder : {"", "ffmpeg"}) {
        SCOPED_TRACE(*decoder ? "ffmpeg runs" : "frame decoder");
        ::setenv("OSTREL_DECODER", decoder, 1);
        ostrel::core::ProcessOptions opts;
        opts.timeout = std::chrono::seconds(120);
        const auto r = ostrel::core::run_process({std::string(OSTREL_BINARY_DIR) + "/ostrel", "group", d.path().string(),
                                                  "--json", "--jobs", "2"},
                                                 opts);
        ::unsetenv("OSTREL_DECODER");
        ASSERT_FALSE(r.timed_out) << r.err;
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto j = nlohmann::json::parse(r.out);
        std::set<std::string> grouped;
        for (const auto& g : j["groups"])
            for (const auto& name : g) grouped.insert(name.get<std::string>());
        EXPECT_EQ(grouped, (std::set<std::string>{"good.mp4", "one.mp4", "short.mp4"})) << r.out;
        std::map<std::string, std::string> got;
        for (const auto& f : j["failed"]) got[f["file"].get<std::string>()] = f["error"].get<std::string>();
        EXPECT_EQ(got, failed) << r.out;
    }
}

// A folder that cannot be read is told in the application's words, not the
// library's English.
TEST(CliGroup, AnUnreadableFolderIsToldInTheApplicationsWords) {
    TempDir d;
    const fs::path locked = d / "locked";
    fs::create_directory(locked);
    ostrel::test::write_text(locked / "a.mp4", "x");
    fs::permissions(locked, fs::perms::none);
    // The superuser reads any folder: the program runs without that power.
    std::vector<std::string> argv = {std::string(OSTREL_BINARY_DIR) + "/ostrel", "group", locked.string()};
    if (::geteuid() == 0)
        argv.insert(argv.begin(), {"setpriv", "--bounding-set=-dac_override,-dac_read_search",
                                   "--inh-caps=-dac_override,-dac_read_search"});
    const auto r = ostrel::core::run_process(argv);
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "locked：没有权限\n");
}

TEST(CliGroup, FfmpegMissing) {
    if (fs::exists("/opt/homebrew/bin/ffmpeg") || fs::exists("/usr/local/bin/ffmpeg") ||
        fs::exists(ostrel::core::_bundle_dir() / "bin" / "ffmpeg"))
        GTEST_SKIP() << "an ffmpeg outside PATH would be found";
    TempDir d;
    // Gives the folder a video to list, so the message about an empty folder cannot be the one
    // reported.
    ostrel::test::write_text(d / "a.mp4", "x");
    // Copied into a string because setenv may invalidate the pointer getenv returned. PATH is then
    // aimed at a folder that does not exist, and put back before any check so that later tests in
    // this process can still run ffmpeg.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (d / "empty").c_str(), 1);
    const CmdResult r = group({d.path().string()});
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, ostrel::core::tool_missing_message("ffmpeg") + "\n");
}
