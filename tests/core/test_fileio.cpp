// Whole-file reads, atomic replacement with the right mode, free names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "core/fileio.hpp"
#include "support/test_support.hpp"

using namespace ostrel::core;
using ostrel::test::TempDir;

namespace {
// Directory order is unspecified, so the names are sorted to let a test compare them with a fixed
// list. Folders inside are listed by name but not entered.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}
}  // namespace

TEST(FileIo, ReadFile) {
    TempDir d;
    // The length 5 is needed: without it the string would stop at the zero byte and hold only "a".
    const std::string bytes("a\0b\xff\n", 5);
    ostrel::test::write_text(d / "x.bin", bytes);
    EXPECT_EQ(read_file(d / "x.bin"), bytes);
    EXPECT_EQ(read_file(d / "missing"), std::nullopt);
    EXPECT_EQ(read_file(d.path()), std::nullopt);  // a folder is not a file
}

TEST(FileIo, WriteAtomicCreatesAndReplacesWithMode) {
    TempDir d;
    const fs::path p = d / "state.json";
    write_file_atomic(p, "first", 0600);
    EXPECT_EQ(read_file(p), "first");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file-type bits that stat puts in the same field.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    write_file_atomic(p, "second, longer content \xe7\xbb\x84", 0600);
    EXPECT_EQ(read_file(p), "second, longer content \xe7\xbb\x84");
    EXPECT_EQ(entries(d.path()), std::vector<std::string>{"state.json"});  // no temporary file left

    // An empty file must read back as an empty string, which differs from the nullopt of a missing
    // one.
    write_file_atomic(d / "empty", "");
    EXPECT_EQ(read_file(d / "empty"), "");
}

TEST(FileIo, WriteAtomicFailureLeavesNothing) {
    TempDir d;
    EXPECT_THROW(write_file_atomic(d / "missing" / "x.json", "x"), std::system_error);
    // Target is a non-empty folder: rename fails, old content and folder stay.
    fs::create_directories(d / "dir" / "inner");
    EXPECT_THROW(write_file_atomic(d / "dir", "x"), std::system_error);
    // The listing is not recursive, so it shows that "dir" is still there with no temporary file
    // beside it, and says nothing of "inner".
    EXPECT_EQ(entries(d.path()), std::vector<std::string>{"dir"});
}

TEST(FileIo, NextFreePath) {
    TempDir d;
    EXPECT_EQ(next_free_path(d / "a.mp4"), d / "a.mp4");
    ostrel::test::write_text(d / "a.mp4", "");
    EXPECT_EQ(next_free_path(d / "a.mp4"), d / "a_2.mp4");
    ostrel::test::write_text(d / "a_2.mp4", "");
    // A check that follows links would find no target here and report the name as free.
    fs::create_symlink(d / "nowhere", d / "a_3.mp4");  // a broken link still takes the name
    EXPECT_EQ(next_free_path(d / "a.mp4"), d / "a_4.mp4");
    fs::create_directory(d / "notes");
    // Without an extension the number goes at the very end.
    EXPECT_EQ(next_free_path(d / "notes"), d / "notes_2");
}
