// Operations on single clip files: the media summary and moving clips to the
// trash, on real clips made by ffmpeg and a real freedesktop.org trash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/discovery.hpp"
#include "core/fileio.hpp"
#include "core/process.hpp"
#include "open_project_fixture.hpp"
#include "project_fixture.hpp"
#include "webgui/shell/platform.hpp"
#include "webgui/workspace/clip_files.hpp"

namespace ostrel::wstest {
namespace {

// A rate counts only as exactly two numbers with one slash between them and a denominator that is
// not zero. Every other text gives 0.0 rather than an error, including a plain "30", which has no
// slash. Exact comparison of doubles works here because the expected value for 30000/1001 comes
// from the same single division.
TEST(ClipFiles, ParseRate) {
    const std::pair<const char*, double> cases[] = {
        {"30/1", 30.0}, {"25/2", 12.5}, {"30000/1001", 30000.0 / 1001}, {"0/0", 0.0}, {"5/0", 0.0},
        {"30", 0.0},    {"1/2/3", 0.0}, {"a/1", 0.0},  {"", 0.0},      {"/", 0.0},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_rate(text), want) << text;
}

TEST(ClipFiles, RoundingGoesHalfToEvenOnTheExactValue) {
    EXPECT_EQ(round_half_even(0.125, 2), 0.12);   // exact tie: even digit
    EXPECT_EQ(round_half_even(0.375, 2), 0.38);
    EXPECT_EQ(round_half_even(2.675, 2), 2.67);   // 2.67499999... below the tie
    EXPECT_EQ(round_half_even(0.25, 1), 0.2);
    EXPECT_EQ(round_half_even(29.97002997, 2), 29.97);
}

// Summary of a parsed ffprobe output for a file at /v/x.mp4.
json summary(const json& probe) { return media_summary(probe, "/v/x.mp4"); }

// Builds a video stream entry as ffprobe prints it. The frame rate is fixed at 25/1, so cases
// about rates overwrite it; `cover` sets the disposition that marks a still picture stored beside
// the real video.
json video(int w, int h, const std::string& codec = "h264", bool cover = false) {
    return json{{"codec_type", "video"}, {"codec_name", codec}, {"width", w}, {"height", h},
                {"avg_frame_rate", "25/1"}, {"disposition", {{"attached_pic", cover ? 1 : 0}}}};
}

TEST(ClipFiles, MediaSummaryFromProbeOutput) {
    // The cover has by far the larger area (1920 × 1080 against 160 × 90), so the expected hevc
    // stream shows that covers are passed over before sizes are compared. Of the two audio streams
    // the first, aac, is reported.
    const json full = summary(json{
        {"streams", json::array({video(1920, 1080, "png", true), video(160, 90, "hevc"),
                                 json{{"codec_type", "audio"}, {"codec_name", "aac"}},
                                 json{{"codec_type", "audio"}, {"codec_name", "opus"}}})},
        {"format", {{"duration", "2.005000"}, {"size", "12345678"}}}});
    // Comparing the dumped text pins the order of the keys and the number types (2.0, not 2) as
    // well as the values. 2.005 as a double lies just below the tie, hence 2.0. The size is
    // 12345678 / 1048576 = 11.77, shown as 11.8. The bit rate uses the duration before rounding:
    // 12345678 × 8 / 2.005 / 1000 = 49259.6, so 49260; with the rounded 2.0 it would be 49383.
    EXPECT_EQ(full.dump(),
              R"j({"文件名":"x.mp4","分辨率":"160 × 90","时长(秒)":2.0,"帧率":25.0,"视频编码":"hevc",)j"
              R"j("音频编码":"aac","文件大小(MB)":11.8,"路径":"/v/x.mp4","码率(kbps)":49260,"修改时间":"",)j"
              R"j("文件大小(字节)":12345678})j");

    // Each case checks a single key of the summary, so its probe holds little beyond what that key
    // depends on.
    struct Case {
        const char* what;
        json probe;
        const char* key;
        json want;
    };
    // Rotation may arrive as a tag holding text or as a number in the display matrix side data,
    // and both must be understood. A quarter turn in either direction swaps width and height; a
    // half turn leaves them as they are.
    json rotated = video(1920, 1080);
    rotated["tags"] = {{"rotate", "-90"}};
    json side_rotated = video(1920, 1080);
    side_rotated["side_data_list"] = json::array({{{"side_data_type", "Display Matrix"}, {"rotation", -90}}});
    json upside_down = video(1920, 1080);
    upside_down["tags"] = {{"rotate", "180"}};
    // The average rate is unusable here, so the summary must turn to r_frame_rate: 24000 / 1001 =
    // 23.976, shown as 23.98. In the next probe neither field can be read and the rate ends at
    // 0.0.
    json no_avg = video(10, 10);
    no_avg["avg_frame_rate"] = "0/0";
    no_avg["r_frame_rate"] = "24000/1001";
    json no_rate = video(10, 10);
    no_rate["avg_frame_rate"] = "x";
    no_rate["r_frame_rate"] = "0/0";
    // Both streams cover 1000 pixels, so a later stream has to be strictly larger to replace an
    // earlier one.
    json tie_first = json::array({video(100, 10, "first"), video(10, 100, "second")});
    // A bit rate given by the tool goes before one worked out from size and duration: 1234567
    // gives 1235, while 10 bytes over 1 second would come to 0. Text that cannot be read as a
    // number falls back to 0 for the size and the bit rate.
    const std::vector<Case> cases = {
        {"only a cover picture", json{{"streams", json::array({video(600, 600, "mjpeg", true)})}}, "视频编码", "mjpeg"},
        {"rotation tag -90", json{{"streams", json::array({rotated})}}, "分辨率", "1080 × 1920"},
        {"display matrix -90", json{{"streams", json::array({side_rotated})}}, "分辨率", "1080 × 1920"},
        {"rotation 180", json{{"streams", json::array({upside_down})}}, "分辨率", "1920 × 1080"},
        {"avg 0/0 falls back", json{{"streams", json::array({no_avg})}}, "帧率", 23.98},
        {"no readable rate", json{{"streams", json::array({no_rate})}}, "帧率", 0.0},
        {"equal areas: the first", json{{"streams", tie_first}}, "视频编码", "first"},
        {"no audio", json{{"streams", json::array({video(10, 10)})}}, "音频编码", "无"},
        {"size 1 MiB", json{{"format", {{"size", "1048576"}}}}, "文件大小(MB)", 1.0},
        {"size not a number", json{{"format", {{"size", "big"}, {"duration", "long"}}}}, "文件大小(MB)", 0.0},
        // A small file is 0.0 MB; its bytes tell its size.
        {"small file in MB", json{{"format", {{"size", "51234"}}}}, "文件大小(MB)", 0.0},
        {"small file in bytes", json{{"format", {{"size", "51234"}}}}, "文件大小(字节)", 51234},
        {"duration rounded", json{{"format", {{"duration", "1.235"}}}}, "时长(秒)", 1.24},
        {"bit rate from the tool", json{{"format", {{"bit_rate", "1234567"}, {"size", "10"}, {"duration", "1"}}}}, "码率(kbps)", 1235},
        {"bit rate unreadable", json{{"format", {{"bit_rate", "N/A"}}}}, "码率(kbps)", 0},
        {"missing height", json{{"streams", json::array({{{"codec_type", "video"}, {"width", 64}}})}}, "分辨率", "64 × ?"},
    };
    // A misspelt or missing key fails too: indexing the temporary object yields null, which equals
    // none of the wanted values.
    for (const auto& c : cases) EXPECT_EQ(summary(c.probe)[c.key], c.want) << c.what;

    // An empty answer: every value at its default, keys in order.
    EXPECT_EQ(summary(json::object()).dump(),
              R"j({"文件名":"x.mp4","分辨率":"? × ?","时长(秒)":0.0,"帧率":0.0,"视频编码":"?",)j"
              R"j("音频编码":"无","文件大小(MB)":0.0,"路径":"/v/x.mp4","码率(kbps)":0,"修改时间":"","文件大小(字节)":0})j");
}

// Runs ffmpeg with the given arguments and overwrites an existing output. The ASSERT returns from
// this helper alone: the calling test is marked as failed but carries on without the file.
void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {core::_find_ffmpeg(), "-y", "-hide_banner", "-loglevel", "error"});
    const auto r = core::run_process(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Every test gets a freshly opened project and places files and records in it by hand instead of
// running a scan or an analysis, so small text files can stand for clips wherever their content is
// not decoded.
class ClipFileOps : public ::testing::Test {
protected:
    // Adds a record in memory only; it neither creates the clip's file nor writes the state file.
    // `rel` equal to `orig` with `committed` false describes a clip that has not been exported and
    // lies at its first place. The empty `sig` matches no real file, so a test that scans has to
    // fill it in.
    void record(const std::string& orig) {
        p.b->meta[orig] = json{{"sig", ""}, {"rel", orig}, {"committed", false}, {"isNew", false},
                               {"tag", ""}, {"prompt", ""}, {"frame", 0}, {"seconds", 1},
                               {"cols", 1}, {"aspect", 0.5625}};
    }
    json info(const std::string& orig) { return p.call("media_info", json::array({orig})); }
    OpenProject p;
};

TEST_F(ClipFileOps, MediaInfoOfRealClips) {
    test::ClipOptions at25;
    at25.rate = 25;
    test::make_clip(p.root / "plain.mp4", 1.0, at25);
    // The stream is copied, not encoded again, so the stored picture stays 160 × 90 and only the
    // rotation metadata says it is upright. The 90 × 160 expected below can therefore come only
    // from applying that rotation.
    ffmpeg({"-i", (p.root / "plain.mp4").string(), "-c", "copy", "-metadata:s:v:0", "rotate=90",
            (p.src / "portrait.mp4").string()});
    test::ClipOptions with_sound;
    with_sound.audio = true;
    test::make_clip(p.src / "sound.mp4", 1.0, with_sound);
    // The cover is made larger than the 160 × 90 video on purpose: choosing the largest stream
    // without regard to the attached_pic mark would report 640 × 360 and png.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=1", "-frames:v", "1", (p.root / "cover.png").string()});
    ffmpeg({"-i", (p.root / "plain.mp4").string(), "-i", (p.root / "cover.png").string(), "-map", "0", "-map", "1",
            "-c:v:0", "copy", "-c:v:1", "png", "-disposition:v:1", "attached_pic", (p.src / "cover.mp4").string()});
    for (const char* n : {"portrait.mp4", "sound.mp4", "cover.mp4"}) record(n);

    const json portrait = info("portrait.mp4");
    EXPECT_EQ(portrait["分辨率"], "90 × 160") << portrait.dump();
    EXPECT_EQ(portrait["帧率"], 25.0);
    EXPECT_EQ(portrait["时长(秒)"], 1.0);
    EXPECT_EQ(portrait["视频编码"], "h264");
    EXPECT_EQ(portrait["音频编码"], "无");
    EXPECT_EQ(portrait["路径"], (p.src / "portrait.mp4").string());
    // The expected size is computed from the file itself, since the number of bytes depends on the
    // encoder. For the same reason the bit rate below is only required to be positive.
    EXPECT_EQ(portrait["文件大小(MB)"],
              round_half_even(static_cast<double>(fs::file_size(p.src / "portrait.mp4")) / 1048576, 1));

    EXPECT_GT(portrait["码率(kbps)"].get<long long>(), 0);
    // The time itself varies from run to run, so only its form is checked; regex_match has to
    // cover the whole string, which rules out seconds or a zone after the minutes.
    EXPECT_TRUE(std::regex_match(portrait["修改时间"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")));

    EXPECT_EQ(info("sound.mp4")["音频编码"], "aac");
    const json cover = info("cover.mp4");
    EXPECT_EQ(cover["分辨率"], "160 × 90") << cover.dump();
    EXPECT_EQ(cover["视频编码"], "h264");

    EXPECT_EQ(info("nobody.mp4"), error_record("找不到该视频"));
    // A file ffprobe cannot read gives the defaults, not a failure.
    test::write_text(p.src / "junk.mp4", "junk");
    record("junk.mp4");
    EXPECT_EQ(info("junk.mp4")["分辨率"], "? × ?");
}

TEST_F(ClipFileOps, WithoutAFileManagerTheShowingOperationsSaySo) {
    // No xdg-open on the search path and no session bus to ask.
    testing_ws::ScopedEnv path("PATH", (p.root / "nothing").string());
    testing_ws::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (p.root / "nobus").string());
    // Nor any desktop entry of this machine's file manager (the user's data
    // folder is the tests' own, which holds none).
    use_trash();
    testing_ws::ScopedEnv apps("XDG_DATA_DIRS", (p.root / "nothing").string());
    test::write_text(p.src / "a.mp4", "a");
    record("a.mp4");
    const fs::path lib = p.b->_lib_dir();
    // The library folder does not exist yet, so the operation falls back to the project's source
    // folder. Once the folder is created, the same call names it instead; the order of these two
    // checks matters.
    EXPECT_EQ(p.call("open_output"), error_record(platform::file_manager_missing(p.src)));
    fs::create_directories(lib);
    EXPECT_EQ(p.call("open_output"), error_record(platform::file_manager_missing(lib)));
    EXPECT_EQ(p.call("reveal", json::array({"a.mp4"})), error_record(platform::file_manager_missing(p.src / "a.mp4")));
    // A clip without a record gives null, not an error, unlike media_info, which reports that the
    // video cannot be found.
    EXPECT_EQ(p.call("reveal", json::array({"nobody.mp4"})), nullptr);
    EXPECT_EQ(p.call("reveal_folder", json::array({p.pid})), error_record(platform::file_manager_missing(p.src)));
}

TEST_F(ClipFileOps, DeleteMovesFilesToTheTrashAndDropsEmptyGroups) {
    const fs::path trash = use_trash();
    for (const char* n : {"a.mp4", "b.mp4", "gone.mp4", "c.mp4"}) {
        test::write_text(p.src / n, n);
        record(n);
    }
    // The record stays while its file is already gone. Deleting such a clip must still succeed and
    // list it among the deleted, or it could not be taken off the board.
    fs::remove(p.src / "gone.mp4");
    auto group = [](const char* name, std::vector<std::string> origs) {
        return json{{"name", name}, {"note", ""}, {"prompt", ""}, {"origs", origs}};
    };
    // One group is empty from the start, one becomes empty through the deletion and one keeps its
    // clip, so only "y" may remain.
    p.b->groups = json::array({group("组01", {}), group("x", {"a.mp4", "b.mp4", "gone.mp4"}),
                               group("y", {"c.mp4"})});

    // The outer array is the argument list and the inner one the first argument. "nobody.mp4" has
    // no record and is left out of the answer, which otherwise keeps the order of the request.
    const json r = p.call("delete_files", json::array({json::array({"a.mp4", "nobody.mp4", "gone.mp4", "b.mp4"})}));
    EXPECT_EQ(r, (json{{"ok", true}, {"deleted", {"a.mp4", "gone.mp4", "b.mp4"}}}));
    EXPECT_FALSE(fs::exists(p.src / "a.mp4"));
    EXPECT_EQ(core::read_file(trash / "files" / "a.mp4"), "a.mp4");
    EXPECT_TRUE(fs::exists(trash / "info" / "a.mp4.trashinfo"));
    EXPECT_TRUE(fs::exists(trash / "files" / "b.mp4"));
    EXPECT_EQ(board_names(p.b->_payload()), (std::vector<std::vector<std::string>>{{"c.mp4"}}));
    EXPECT_FALSE(p.b->meta.contains("a.mp4"));

    const json state = json::parse(*core::read_file(p.state_file()));
    EXPECT_EQ(state["groups"], p.b->groups);
    EXPECT_EQ(state["meta"], p.b->meta);

    // A null list removes nothing and still writes the state.
    p.b->groups.push_back(group("empty", {}));
    // The list of clips is null, yet the empty group added just above is dropped, which leaves "y"
    // as the single stored group.
    EXPECT_EQ(p.call("delete_files", json::array({nullptr})), (json{{"ok", true}, {"deleted", json::array()}}));
    EXPECT_EQ(json::parse(*core::read_file(p.state_file()))["groups"].size(), 1u);
}

TEST_F(ClipFileOps, TrashingAnExportedClipTrashesItsLibraryFileAndItsFirstFile) {
    const fs::path trash = use_trash();
    for (const char* n : {"a.mp4", "moved.mp4"}) {
        // Each file contains its own first name, so the content found in the trash tells which
        // clip a renamed library file came from.
        test::write_text(p.src / n, n);
        record(n);
    }
    const json board = json::array({json{{"name", "G"}, {"clips", json::array({json{{"id", "a.mp4"}}})}},
                                     json{{"name", "M"}, {"clips", json::array({json{{"id", "moved.mp4"}}})}}});
    // Copy leaves a.mp4 in place beside G/G_001.mp4, so this clip has two files to trash. Move
    // leaves the other clip with a single file, M/M_001.mp4.
    ASSERT_EQ(p.call("apply", json::array({json::array({board[0]}), "copy"}))["count"], 1);
    ASSERT_EQ(p.call("apply", json::array({json::array({board[1]}), "move"}))["count"], 1);

    const json r = p.call("delete_files", json::array({json::array({"a.mp4", "moved.mp4"})}));
    EXPECT_EQ(r["deleted"], json::array({"a.mp4", "moved.mp4"}));
    // Both files of the copied clip are in the trash, restorable; nothing is left for a scan to find.
    EXPECT_FALSE(fs::exists(p.src / "a.mp4"));
    EXPECT_FALSE(fs::exists(p.lib() / "G" / "G_001.mp4"));
    EXPECT_EQ(core::read_file(trash / "files" / "a.mp4"), "a.mp4");
    EXPECT_EQ(core::read_file(trash / "files" / "G_001.mp4"), "a.mp4");
    EXPECT_TRUE(fs::exists(trash / "info" / "a.mp4.trashinfo"));
    EXPECT_EQ(core::read_file(trash / "files" / "M_001.mp4"), "moved.mp4");
}

// After takes go to the trash the library's list and the group's prompt
// sheet name only the files still there (the numbers of the files that stay
// are kept: they are not renamed behind the user's back); a take restored
// from the trash comes back with its tag, prompt, pick and place, committed
// when its library file came back too, and the list names it again.
TEST_F(ClipFileOps, TheLibraryStaysTrueAfterTheTrashAndARestoredTakeGetsItsRecordBack) {
    const fs::path trash = use_trash();
    for (const char* n : {"a1.mp4", "a2.mp4", "a3.mp4", "b1.mp4"}) {
        test::write_text(p.src / n, n);
        record(n);
        // Replaces the empty signature from `record` with that of the real file, because this test
        // later scans the folder and expects none of these clips to count as new.
        p.b->meta[n]["sig"] = Backend::_sig(p.src / n);
    }
    auto clip = [](const char* id, const char* tag, const char* prompt, bool pick = false) {
        return json{{"id", id}, {"tag", tag}, {"prompt", prompt}, {"pick", pick}};
    };
    const json board = json::array(
        {json{{"name", "A"}, {"clips", json::array({clip("a1.mp4", "远", "第一条"), clip("a2.mp4", "", "第二条", true),
                                                     clip("a3.mp4", "", "第三条")})}},
         json{{"name", "B"}, {"clips", json::array({clip("b1.mp4", "", "")})}}});
    ASSERT_EQ(p.call("apply", json::array({board, "copy"}))["count"], 4);
    const fs::path sheet = p.lib() / "A" / "素材提示词.txt";
    // Reads the library's list as "folder/file" from columns 0 and 2, skipping the header row. A
    // row that is too short throws through `at` instead of being passed over.
    auto listed = [&] {
        std::vector<std::string> files;
        const auto rows = test::read_csv(p.lib() / "素材清单.csv");
        for (size_t i = 1; i < rows.size(); ++i) files.push_back(rows[i].at(0) + "/" + rows[i].at(2));
        return files;
    };
    // False for a sheet that cannot be read as well as for one without the text. The EXPECT_FALSE
    // below therefore says something only together with the EXPECT_TRUE checks before it, which
    // prove that the sheet was read.
    auto has = [](const std::optional<std::string>& text, const std::string& part) {
        return text && text->find(part) != std::string::npos;
    };
    ASSERT_EQ(listed().size(), 4u);

    const json r = p.call("delete_files", json::array({json::array({"a1.mp4", "a3.mp4"})}));
    ASSERT_EQ(r["deleted"], json::array({"a1.mp4", "a3.mp4"})) << r.dump();
    EXPECT_FALSE(r.contains("library_error")) << r.dump();
    EXPECT_EQ(listed(), (std::vector<std::string>{"A/A_002.mp4", "B/B_001.mp4"}));
    // The line break is part of the searched text so that a count such as 10 would not pass for 1.
    EXPECT_TRUE(has(core::read_file(sheet), "提示词条数：1\n")) << core::read_file(sheet).value_or("");
    EXPECT_TRUE(has(core::read_file(sheet), "导出文件：A_002.mp4"));
    EXPECT_FALSE(has(core::read_file(sheet), "A_001") || has(core::read_file(sheet), "A_003"));

    // The user restores a1 (both its files) and a3 (only its first file)
    // from the trash, and scans.
    fs::rename(trash / "files" / "a1.mp4", p.src / "a1.mp4");
    // The tag is part of the exported name, hence the suffix. The third take's library file is
    // deliberately left in the trash, which is why that take must come back as not committed.
    fs::rename(trash / "files" / "A_001_远.mp4", p.lib() / "A" / "A_001_远.mp4");
    fs::rename(trash / "files" / "a3.mp4", p.src / "a3.mp4");
    const json scanned = p.call("scan", json::array({0.5}));
    // `restored` counts clips, not files: three files were moved back, but they belong to two
    // clips.
    EXPECT_EQ(scanned["new_count"], 0) << scanned.dump();
    EXPECT_EQ(scanned["restored"], 2);
    // The restored takes return around a2, one before it and one after, so their old positions are
    // kept and they are not simply appended.
    EXPECT_EQ(board_names(scanned), (std::vector<std::vector<std::string>>{{"a1.mp4", "a2.mp4", "a3.mp4"}, {"b1.mp4"}}));
    const json& a1 = p.b->meta["a1.mp4"];
    EXPECT_EQ(a1["tag"], "远");
    EXPECT_EQ(a1["prompt"], "第一条");
    EXPECT_EQ(a1["isNew"], false);
    EXPECT_EQ(a1["committed"], true);
    EXPECT_EQ(a1["rel"], p.b->lib_name + "/A/A_001_远.mp4");
    EXPECT_EQ(p.b->meta["a3.mp4"]["committed"], false);
    EXPECT_EQ(p.b->meta["a3.mp4"]["rel"], "a3.mp4");
    EXPECT_EQ(p.b->meta["a3.mp4"]["prompt"], "第三条");
    EXPECT_EQ(p.b->meta["a2.mp4"]["pick"], true);
    // a3 is on the board again but not in this list, because the list names library files and only
    // its first file came back.
    EXPECT_EQ(listed(), (std::vector<std::string>{"A/A_001_远.mp4", "A/A_002.mp4", "B/B_001.mp4"}));
    EXPECT_TRUE(has(core::read_file(sheet), "导出文件：A_001_远.mp4"));
    // Kept in the state file: nothing is left to restore.
    EXPECT_FALSE(json::parse(*core::read_file(p.state_file())).contains("trashed"));
}

// Keeps a file from being moved or removed for one scope: immutable for the
// superuser (who passes every permission), its folder read-only otherwise.
class Pinned {
public:
    // Moving or removing a file needs write permission on its folder, not on the file, so taking
    // that permission away pins everything in the folder. As superuser the immutable flag is used;
    // chattr can fail, for instance on a file system without that flag, and the caller must then
    // check `ok()`.
    explicit Pinned(const fs::path& file) : file_(file) {
        if (::geteuid() == 0) {
            ok_ = std::system(("chattr +i '" + file.string() + "' 2>/dev/null").c_str()) == 0;
        } else {
            fs::permissions(file.parent_path(), fs::perms::owner_write, fs::perm_options::remove);
            ok_ = true;
        }
    }
    // Runs on every way out of the scope, a skipped test included, so that the file and its folder
    // can be changed and cleaned up again. The flag is cleared only if it was set.
    ~Pinned() {
        if (::geteuid() == 0) {
            if (ok_) (void)std::system(("chattr -i '" + file_.string() + "' 2>/dev/null").c_str());
        } else {
            fs::permissions(file_.parent_path(), fs::perms::owner_write, fs::perm_options::add);
        }
    }
    // A copy's destructor would lift the pin while the original is still meant to hold it.
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    bool ok() const { return ok_; }

private:
    fs::path file_;
    bool ok_ = false;
};

TEST_F(ClipFileOps, AClipWhoseFirstFileCannotGoKeepsARecordOfAFileThatIsThere) {
    const fs::path trash = use_trash();
    test::write_text(p.src / "a.mp4", "a");
    record("a.mp4");
    const json board = json::array({json{{"name", "G"}, {"clips", json::array({json{{"id", "a.mp4"}}})}}});
    ASSERT_EQ(p.call("apply", json::array({board, "copy"}))["count"], 1);
    json r;
    {
        // Its file in the library goes to the trash, its first file cannot.
        Pinned pinned(p.src / "a.mp4");
        // The skip returns from the test body, so nothing after the block runs when the file could
        // not be pinned.
        if (!pinned.ok()) GTEST_SKIP() << "no way to keep a file in place here";
#if defined(__SANITIZE_ADDRESS__)
        // GIO (GLib 2.74) leaks two strings of a move to the trash that fails.
        __lsan::ScopedDisabler gio_leaks;
#endif
        r = p.call("delete_files", json::array({json::array({"a.mp4"})}));
    }
    // The operation reports an error although the library file has already gone to the trash. Its
    // record pointed to that file, so it has to be turned back to the first file and stored
    // despite the failure; the reopened project below shows what was written.
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(core::read_file(trash / "files" / "G_001.mp4"), "a");
    // The record names the file that is left, and the stored one too.
    p.reopen();
    ASSERT_TRUE(p.b->meta.contains("a.mp4"));
    EXPECT_EQ(p.b->meta["a.mp4"]["rel"], "a.mp4");
    EXPECT_EQ(p.b->meta["a.mp4"]["committed"], false);
    EXPECT_EQ(core::read_file(p.src / "a.mp4"), "a");
}

TEST_F(ClipFileOps, ATrashThatCannotBeMadeStopsWithAMessage) {
    // use_trash returns the path where the trash belongs. A plain file at that path keeps the
    // folder from being created, so the move fails before any clip is touched.
    test::write_text(use_trash(), "a file where the trash folder should be");
    test::write_text(p.src / "a.mp4", "a");
    record("a.mp4");
    const auto before = core::read_file(p.state_file());

    const json r = p.call("delete_files", json::array({json::array({"a.mp4"})}));
    ASSERT_TRUE(r.contains("error")) << r.dump();
    // rfind with position 0 tests for a prefix. The text after it is the reason for the failure
    // and is left open, since its wording can differ between systems.
    EXPECT_EQ(r["error"].get<std::string>().rfind("移到废纸篓失败：a.mp4：", 0), 0u) << r.dump();
    EXPECT_TRUE(fs::exists(p.src / "a.mp4"));
    EXPECT_TRUE(p.b->meta.contains("a.mp4"));
    // A failed deletion must leave the file, its record and the stored state as they were, so the
    // board still shows the clip and the user can try again.
    EXPECT_EQ(core::read_file(p.state_file()), before);
}

}  // namespace
}  // namespace ostrel::wstest
