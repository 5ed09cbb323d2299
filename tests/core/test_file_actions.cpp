// Planned names, and copying or moving them into place without ever
// replacing a file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "core/file_actions.hpp"
#include "core/fileio.hpp"
#include "support/test_support.hpp"

using namespace ostrel::core;
using ostrel::test::TempDir;
using ostrel::test::write_text;

namespace {

// Fills in just the path; the other members get fixed values, since the plan tests look at names
// alone.
std::vector<VideoInfo> infos_for(const std::vector<fs::path>& paths) {
    std::vector<VideoInfo> v;
    for (const auto& p : paths) v.push_back({p, {}, 1});
    return v;
}

// Works on the text of the paths, so folders such as /lib need not exist.
std::string rel(const fs::path& p, const fs::path& base) { return p.lexically_relative(base).string(); }

}  // namespace

TEST(FileActions, PlanNames) {
    const fs::path out = "/lib";
    const auto infos = infos_for({"/src/A.mp4", "/src/B.MOV", "/src/C.mkv", "/src/noext", "/src/.hidden"});
    // Groups hold indices into infos. The folder number is the group's position counting from 1,
    // and members are numbered within their group. Suffixes come out in small letters (.MOV
    // becomes .mov), and a name without a suffix gets none.
    const auto plan = plan_actions(infos, {{0, 1}, {}, {2, 3, 4}}, out);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& a : plan) got.emplace_back(a.src.string(), rel(a.dst, out));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/src/A.mp4", "组01/组01_001.mp4"}, {"/src/B.MOV", "组01/组01_002.mov"},
        {"/src/C.mkv", "组03/组03_001.mkv"},  // the empty group used up number 2
        {"/src/noext", "组03/组03_002"},      {"/src/.hidden", "组03/组03_003"}};
    EXPECT_EQ(got, expected);

    // The 100th group and the 1000th member; another prefix.
    Partition many(100);
    for (int k = 0; k < 1000; ++k) many[99].push_back(0);
    const auto big = plan_actions(infos, many, out, "shot");
    ASSERT_EQ(big.size(), 1000u);
    EXPECT_EQ(rel(big[0].dst, out), "shot100/shot100_001.mp4");
    EXPECT_EQ(rel(big[999].dst, out), "shot100/shot100_1000.mp4");

    EXPECT_TRUE(plan_actions(infos, {}, out).empty());
    // With five clips the valid indices are 0 to 4. An index outside them throws instead of
    // reading past the end.
    EXPECT_THROW(plan_actions(infos, {{5}}, out), std::out_of_range);
}

TEST(FileActions, CopyKeepsSourcesAndMetadata) {
    TempDir d;
    write_text(d / "src" / "a.mp4", "AAAA");
    // Large enough that a copy ending after a small first block would show.
    write_text(d / "src" / "b.mov", std::string(300000, 'b'));
    fs::permissions(d / "src" / "a.mp4", fs::perms(0640));
    // The first entry is the access time, the second the modification time. The odd nanoseconds
    // show whether the copy keeps more than whole seconds.
    struct timespec times[2] = {{1000000000, 5}, {1200000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / "src" / "a.mp4").c_str(), times, 0), 0);

    const std::vector<FileAction> plan = {{d / "src" / "a.mp4", d / "lib" / "组01" / "组01_001.mp4"},
                                          {d / "src" / "b.mov", d / "lib" / "组02" / "组02_001.mov"}};
    std::vector<int> done;
    // Progress is reported after each file is in place, counting from 1, with the plan's size as
    // the total.
    apply_actions(plan, "copy", [&](int i, int n, const FileAction& a) {
        EXPECT_EQ(n, 2);
        EXPECT_TRUE(fs::exists(a.dst));
        done.push_back(i);
    });
    EXPECT_EQ(done, (std::vector<int>{1, 2}));
    struct stat st {};  // before any read, which may touch the access time
    ASSERT_EQ(::stat(plan[0].dst.c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode also holds, and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(read_file(d / "src" / "a.mp4"), "AAAA");
    EXPECT_EQ(read_file(plan[0].dst), "AAAA");
    EXPECT_EQ(read_file(plan[1].dst), std::string(300000, 'b'));
}

TEST(FileActions, MoveWithinAndAcrossVolumes) {
    TempDir d;
    write_text(d / "a.mp4", "A");
    // The folders lib/x do not exist yet; carrying out the plan creates them.
    apply_actions({{d / "a.mp4", d / "lib" / "x" / "a.mp4"}}, "move");
    EXPECT_FALSE(fs::exists(d / "a.mp4"));
    EXPECT_EQ(read_file(d / "lib" / "x" / "a.mp4"), "A");

    // /dev/shm is another file system here: the move copies, then removes.
    std::error_code ec;
    // The skip affects just the second half; the move within one volume has been checked by now.
    if (!fs::is_directory("/dev/shm", ec) || ::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
    // The process id keeps test programs running at the same time out of each other's folder.
    const fs::path other = fs::path("/dev/shm") / ("ostrel-test-" + std::to_string(::getpid()));
    fs::create_directories(other);
    write_text(other / "b.mp4", "BB");
    // An unusual mode that a newly created file would hardly get by default, so finding it again
    // shows that the permissions were carried over.
    fs::permissions(other / "b.mp4", fs::perms(0604));
    apply_actions({{other / "b.mp4", d / "lib" / "b.mp4"}}, "move");
    EXPECT_FALSE(fs::exists(other / "b.mp4"));
    EXPECT_EQ(read_file(d / "lib" / "b.mp4"), "BB");
    EXPECT_EQ(fs::status(d / "lib" / "b.mp4").permissions(), fs::perms(0604));
    fs::remove_all(other, ec);
}

TEST(FileActions, RefusesBeforeTouchingAnything) {
    TempDir d;
    write_text(d / "a.mp4", "A");
    write_text(d / "b.mp4", "B");
    write_text(d / "lib" / "taken.mp4", "old");
    // fs::exists follows links and reports false for this one, so a check built on it alone would
    // take the name as free.
    fs::create_symlink(d / "nowhere", d / "lib" / "dangling.mp4");
    // In the first three plans the opening action is fine by itself, so the absence of new.mp4
    // shows that the whole plan is checked before any file is touched. The third names one target
    // in two spellings, which match once "." is removed; the fourth uses its source as the target.
    const std::vector<std::vector<FileAction>> refused = {
        {{d / "a.mp4", d / "lib" / "new.mp4"}, {d / "b.mp4", d / "lib" / "taken.mp4"}},
        {{d / "a.mp4", d / "lib" / "new.mp4"}, {d / "b.mp4", d / "lib" / "dangling.mp4"}},
        {{d / "a.mp4", d / "lib" / "same.mp4"}, {d / "b.mp4", d / "lib" / "." / "same.mp4"}},
        {{d / "a.mp4", d / "a.mp4"}},
    };
    for (const std::string mode : {"copy", "move"})
        for (const auto& plan : refused) {
            EXPECT_THROW(apply_actions(plan, mode), ValueError);
            // Checked after each plan because the next one reuses these files; in move mode a
            // source could have disappeared.
            EXPECT_EQ(read_file(d / "a.mp4"), "A");
            EXPECT_EQ(read_file(d / "b.mp4"), "B");
            EXPECT_EQ(read_file(d / "lib" / "taken.mp4"), "old");
            EXPECT_FALSE(fs::exists(d / "lib" / "new.mp4"));
            EXPECT_FALSE(fs::exists(d / "lib" / "same.mp4"));
        }
}

TEST(FileActions, BadModeAndFailures) {
    TempDir d;
    write_text(d / "a.mp4", "A");
    // The mode is checked even for an empty plan, so a wrong mode cannot go unnoticed just because
    // there was nothing to do.
    for (const auto& plan : {std::vector<FileAction>{}, std::vector<FileAction>{{d / "a.mp4", d / "x" / "a.mp4"}}}) {
        try {
            apply_actions(plan, "link");
            FAIL();
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "mode 必须是 'copy' 或 'move'");
        }
    }
    // The mode is refused before the target folder is created.
    EXPECT_FALSE(fs::exists(d / "x"));
    apply_actions({}, "copy");
    apply_actions({}, "move");

    // A missing source ends the run there: earlier actions stay done, later
    // ones are not tried, and no partial file is left.
    const std::vector<FileAction> plan = {{d / "a.mp4", d / "lib" / "1.mp4"},
                                          {d / "missing.mp4", d / "lib" / "2.mp4"},
                                          {d / "a.mp4", d / "lib" / "3.mp4"}};
    int done = 0;
    // A missing source surfaces as a system error during the run, unlike the ValueError of a plan
    // refused beforehand.
    EXPECT_THROW(apply_actions(plan, "copy", [&](int, int, const FileAction&) { ++done; }), fs::filesystem_error);
    // The callback ran for the finished action alone, so its count tells a caller how far the run
    // got.
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(fs::exists(d / "lib" / "1.mp4"));
    EXPECT_FALSE(fs::exists(d / "lib" / "2.mp4"));
    EXPECT_FALSE(fs::exists(d / "lib" / "3.mp4"));
}
