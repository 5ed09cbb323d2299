// Which files are clips, in which order; where the tools are found.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "core/discovery.hpp"
#include "core/errors.hpp"
#include "core/process.hpp"
#include "support/test_support.hpp"

using namespace ostrel::core;
using ostrel::test::TempDir;
using ostrel::test::write_text;

// The suffix starts at the last dot and keeps its case, but dots at the start of a name do not
// open one: "..mp4" has none, while ".a.b" has ".b". A trailing space belongs to the suffix, which
// is why "clip.mp4 " is not listed as a clip below.
TEST(Discovery, FileSuffix) {
    const std::pair<const char*, const char*> cases[] = {
        {"clip.MP4", ".MP4"}, {"a.b.mp4", ".mp4"}, {"._clip.mp4", ".mp4"}, {".mp4", ""},
        {"..mp4", ""},        {"clip", ""},        {"clip.mp4 ", ".mp4 "}, {"a.", "."},
        {"", ""},             {"...", ""},         {".a.b", ".b"},
    };
    for (auto [name, suffix] : cases) EXPECT_EQ(file_suffix(name), suffix) << name;
}

TEST(Discovery, ListVideosKeepsClipsInByteOrder) {
    TempDir d;
    for (const char* f : {"clip.MP4", "a.b.mp4", "._clip.mp4", ".mp4", "clip.mp4 ", "10.mp4", "9.mp4", "B.mp4",
                          "a.mp4", "notes.txt", "TAKE.MOV", "clip10.mp4", "clip2.mp4", "x.webm", "x.avi", "y.m4v",
                          "z.flv", "w.mkv", "v.mpg", "noext", "\xe7\xbb\x84.mp4", "t.ts", "u.M2TS", "r.mts",
                          "q.mpeg", "p.3gp", "o.wmv", "n.tsx", "m.mpga"})
        write_text(d / f, "x");
    // Folders and links with a clip's suffix. Only link.mkv may be listed, under its own name,
    // since it leads to a regular file; inner.mp4 shows that subfolders are not searched.
    fs::create_directory(d / "take.mp4");
    write_text(d / "sub" / "inner.mp4", "x");
    fs::create_symlink(d / "a.mp4", d / "link.mkv");
    fs::create_symlink(d / "nowhere.mp4", d / "broken.mov");
    fs::create_symlink(d / "sub", d / "dirlink.mp4");

    std::vector<std::string> names;
    for (const auto& p : list_videos(d.path())) {
        EXPECT_EQ(p.parent_path(), d.path());
        names.push_back(p.filename().string());
    }
    // Plain byte order, not number or alphabet order: "10" comes before "9", capitals before small
    // letters, and the UTF-8 name last because its first byte is above ASCII. "a.b.mp4" precedes
    // "a.mp4" since b is below m. Suffixes match in either case, but near misses such as .tsx and
    // .mpga are left out.
    const std::vector<std::string> expected = {
        "._clip.mp4", "10.mp4", "9.mp4", "B.mp4", "TAKE.MOV", "a.b.mp4", "a.mp4", "clip.MP4", "clip10.mp4",
        "clip2.mp4", "link.mkv", "o.wmv", "p.3gp", "q.mpeg", "r.mts", "t.ts", "u.M2TS", "v.mpg", "w.mkv", "x.avi",
        "x.webm", "y.m4v", "z.flv", "\xe7\xbb\x84.mp4"};
    EXPECT_EQ(names, expected);
}

// Entries with a clip's suffix that are not taken as clips are named with
// the reason, so that they are not skipped without a word.
TEST(Discovery, EntriesThatCannotBeTakenAsClipsSayWhy) {
    TempDir d;
    write_text(d / "a.mp4", "x");
    write_text(d / "notes.txt", "x");
    fs::create_directory(d / "take.mp4");
    ASSERT_EQ(::mkfifo((d / "pipe.ts").c_str(), 0600), 0);
    // A link to itself can never be resolved, and it has its own reason, apart from a link whose
    // target is absent.
    fs::create_symlink(d / "loop.mov", d / "loop.mov");
    fs::create_symlink(d / "nowhere.mp4", d / "broken.mkv");
    fs::create_symlink(d / "take.mp4", d / "dirlink.webm");
    fs::create_symlink(d / "a.mp4", d / "link.mp4");
    ASSERT_EQ(::mkfifo((d / "pipe.txt").c_str(), 0600), 0);
    // In name order, not the order of creation above. notes.txt and pipe.txt are absent because
    // their suffix is not a clip's, so nobody would expect them to be taken.
    const std::vector<std::pair<fs::path, std::string>> expected = {
        {d / "broken.mkv", CLIP_LINK_BROKEN}, {d / "dirlink.webm", CLIP_FOLDER}, {d / "loop.mov", CLIP_LINK_LOOP},
        {d / "pipe.ts", CLIP_NOT_A_FILE},     {d / "take.mp4", CLIP_FOLDER}};
    EXPECT_EQ(unreadable_entries(d.path()), expected);
    EXPECT_EQ(list_videos(d.path()).size(), 2u);  // a.mp4 and the link to it
    // A folder that is not there gives an empty list here, whereas list_videos throws for it.
    EXPECT_TRUE(unreadable_entries(d / "missing").empty());
}

TEST(Discovery, ListVideosEmptyAndUnreadable) {
    TempDir d;
    EXPECT_TRUE(list_videos(d.path()).empty());
    fs::create_directory(d / "only_folder.mp4");
    EXPECT_TRUE(list_videos(d.path()).empty());
    // Not one of the per-clip failure kinds: a system error.
    EXPECT_THROW(list_videos(d / "missing"), fs::filesystem_error);
    write_text(d / "file.mp4", "x");
    // A path to a single clip is refused as well; it is not treated as a folder holding one clip.
    EXPECT_THROW(list_videos(d / "file.mp4"), fs::filesystem_error);
}

TEST(Discovery, ToolMissingMessage) {
    EXPECT_EQ(tool_missing_message("ffprobe"),
              "找不到 ffprobe。如果是刚把 app 拷到这台电脑，内置的 ffprobe 可能被 macOS 拦截，请在终端运行：\n"
              "xattr -dr com.apple.quarantine /你的路径/Ostrel.app");
}

// The lookup depends on where the executable lies and on PATH, so the cases
// below run a copy of this test program placed in a made-up tree, with this
// probe as the only test, and read what it prints.
TEST(FindBinaryProbe, Print) {
    // Set only by the parent tests, so an ordinary run of the whole program skips this probe.
    const char* tool = std::getenv("OSTREL_PROBE_TOOL");
    if (!tool) GTEST_SKIP() << "only run as a child of the FindBinary tests";
    std::cout << "bundle<<" << _bundle_dir().string() << ">>\n";
    // A failed lookup is printed rather than left to fail the test, so the child still exits with
    // 0 and the parent can compare the message.
    try {
        const std::string found = _find_binary(tool);
        std::cout << "found<<" << found << ">>\n";
    } catch (const RuntimeError& e) {
        std::cout << "error<<" << e.what() << ">>\n";
    }
}

namespace {

// What a child run printed. A field whose tag was not printed stays empty, so found and error are
// not both filled by one run.
struct Probe {
    std::string bundle, found, error;
};

// Cuts the value out of the child's output, which also holds the test framework's own lines:
// "found<</x/ffmpeg>>" with the tag "found" gives "/x/ffmpeg". The 2 skips the "<<".
std::string between(const std::string& s, const std::string& tag) {
    auto a = s.find(tag + "<<");
    if (a == std::string::npos) return "";
    a += tag.size() + 2;
    return s.substr(a, s.find(">>", a) - a);
}

// Places a copy of this program at `exe` and runs the probe there.
Probe probe(const fs::path& exe, const std::string& tool, const std::string& path_var) {
    fs::create_directories(exe.parent_path());
    const fs::path self = fs::canonical("/proc/self/exe");
    std::error_code ec;
    // A hard link spares copying the program and, unlike a symbolic link, has no other path to
    // resolve to, so the child sees itself at `exe`. It cannot cross file systems, hence the copy
    // when it fails.
    fs::create_hard_link(self, exe, ec);
    if (ec) fs::copy_file(self, exe);
    // env changes PATH for the child alone. The program is given by its full path, so it starts
    // whatever that PATH holds, and the filter keeps the child from running the FindBinary tests
    // again.
    auto r = run_process({"/usr/bin/env", "PATH=" + path_var, "OSTREL_PROBE_TOOL=" + tool, exe.string(),
                          "--gtest_filter=FindBinaryProbe.Print"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return {between(r.out, "bundle"), between(r.out, "found"), between(r.out, "error")};
}

void make_exec(const fs::path& p, bool executable) {
    write_text(p, "#!/bin/sh\nexit 0\n");
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// These folders are searched outside the made-up tree and PATH, so a tool installed there would be
// found even when a test provides none.
bool homebrew_or_local(const std::string& tool) {
    return fs::exists("/opt/homebrew/bin/" + tool) || fs::exists("/usr/local/bin/" + tool);
}

}  // namespace

TEST(FindBinary, BundledBinWinsOverPath) {
    TempDir d;
    // The child reports resolved paths and they are compared as strings, so the root is resolved
    // first in case the temporary folder lies behind a link.
    const fs::path root = fs::canonical(d.path());
    fs::create_directories(root / "app" / "web");
    write_text(root / "app" / "bin" / "ffmpeg", "");  // existence is enough
    make_exec(root / "pathdir" / "ffmpeg", true);
    auto p = probe(root / "app" / "ostrel", "ffmpeg", (root / "pathdir").string());
    EXPECT_EQ(p.bundle, (root / "app").string());
    EXPECT_EQ(p.found, (root / "app" / "bin" / "ffmpeg").string());
}

TEST(FindBinary, ResolvesLinksToTheExecutable) {
    TempDir d;
    const fs::path root = fs::canonical(d.path());
    write_text(root / "real" / "bin" / "ffprobe", "");
    fs::create_directories(root / "real" / "web");
    // Must come before the link is made: this call puts the program at real/ostrel, the link's
    // target.
    auto p0 = probe(root / "real" / "ostrel", "ffprobe", "/nonexistent");
    fs::create_directories(root / "elsewhere");
    fs::create_symlink(root / "real" / "ostrel", root / "elsewhere" / "ostrel");
    // Started directly, because probe() would try to place a program at the link's path. The
    // bundle must be the folder of the real file, not elsewhere/, which has no bin folder.
    auto r = run_process({"/usr/bin/env", "PATH=/nonexistent", "OSTREL_PROBE_TOOL=ffprobe",
                          (root / "elsewhere" / "ostrel").string(), "--gtest_filter=FindBinaryProbe.Print"});
    EXPECT_EQ(between(r.out, "bundle"), (root / "real").string());
    EXPECT_EQ(between(r.out, "found"), (root / "real" / "bin" / "ffprobe").string());
    EXPECT_EQ(p0.found, between(r.out, "found"));
}

TEST(FindBinary, InstalledTreeUsesShareFolder) {
    TempDir d;
    const fs::path root = fs::canonical(d.path());
    fs::create_directories(root / "prefix" / "share" / "ostrel" / "web");
    write_text(root / "prefix" / "share" / "ostrel" / "bin" / "ffprobe", "");
    // The program lies in prefix/bin, and its bundle is the sibling share/ostrel. The tool is
    // therefore expected in share/ostrel/bin, not beside the program.
    auto p = probe(root / "prefix" / "bin" / "ostrel", "ffprobe", "/nonexistent");
    EXPECT_EQ(p.bundle, (root / "prefix" / "share" / "ostrel").string());
    EXPECT_EQ(p.found, (root / "prefix" / "share" / "ostrel" / "bin" / "ffprobe").string());
}

TEST(FindBinary, PathNeedsAnExecutableRegularFile) {
    TempDir d;
    const fs::path root = fs::canonical(d.path());
    make_exec(root / "a" / "ffmpeg", false);              // not executable: skipped
    fs::create_directories(root / "b" / "ffmpeg");        // a folder: skipped
    make_exec(root / "c" / "ffmpeg", true);
    make_exec(root / "d" / "ffmpeg", true);
    // Searched from left to right: the absent folder, a and b are passed over and c is the first
    // fit. d would fit too, which shows that the first match wins.
    const std::string path_var = (root / "missing").string() + ":" + (root / "a").string() + ":" +
                                 (root / "b").string() + ":" + (root / "c").string() + ":" + (root / "d").string();
    auto p = probe(root / "app" / "ostrel", "ffmpeg", path_var);
    EXPECT_EQ(p.found, (root / "c" / "ffmpeg").string());
}

TEST(FindBinary, NothingFoundGivesTheToolMissingMessage) {
    for (std::string tool : {"ffmpeg", "ffprobe"}) {
        // Skipping leaves the whole test, not just this round: with ffmpeg installed there,
        // ffprobe is not tried either.
        if (homebrew_or_local(tool)) GTEST_SKIP() << "a " << tool << " is installed in a fallback folder";
        TempDir d;
        const fs::path root = fs::canonical(d.path());
        // An existing folder without tools, so PATH is valid and the lookup still has to run
        // through to its error.
        fs::create_directories(root / "empty");
        auto p = probe(root / "app" / "ostrel", tool, (root / "empty").string());
        EXPECT_EQ(p.found, "");
        EXPECT_EQ(p.error, tool_missing_message(tool));
    }
}
