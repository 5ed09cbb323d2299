// A source folder and a project made to hurt: records of the state file
// that lead outside the source folder, group folders of the library that
// are links to elsewhere, the user's own files where the export writes its
// texts. Nothing outside the source folder, its library and the trash may
// be read for a clip, written, moved or trashed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "core/fileio.hpp"
#include "open_project_fixture.hpp"
#include "project_fixture.hpp"

namespace ostrel::wstest {
namespace {

using testing_ws::clip_record;
using testing_ws::group_record;

// Every entry under `dir` (links not followed) with its size and times.
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        out[it->path().string()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                                   std::to_string(st.st_mtim.tv_nsec) + "#" + std::to_string(st.st_ino);
    }
    return out;
}

json board_of(const std::vector<std::string>& ids, const std::string& name = "") {
    json clips = json::array();
    for (const auto& id : ids) clips.push_back(json{{"id", id}});
    return json::array({json{{"name", name}, {"clips", clips}}});
}

TEST(HostileFolders, RecordsThatLeadOutsideTheSourceFolderAreRefusedWhenRead) {
    use_trash();
    OpenProject p;
    test::TempDir outside;
    test::make_clip(outside / "victim.mp4", 1.0);
    test::make_clip(p.src / "ok.mp4", 1.0);
    const std::string lib = p.b->lib_name;
    fs::create_directories(p.lib() / "组_1");
    test::make_clip(p.lib() / "组_1" / "组_1_001.mp4", 1.0);
    fs::create_directory_symlink(outside.path(), p.lib() / "组_2");
    const std::string up = (outside / "victim.mp4").lexically_relative(p.src).generic_string();

    const std::map<std::string, std::string> records = {
        {"ok.mp4", "ok.mp4"},                           // kept
        {"done.mp4", lib + "/组_1/组_1_001.mp4"},        // kept: an exported clip
        {"up.mp4", up},                                  // "../.." out of the folder
        {"abs.mp4", (outside / "victim.mp4").string()},  // an absolute place
        {"linked.mp4", lib + "/组_2/victim.mp4"},        // through a linked folder
        {"../victim.mp4", "../victim.mp4"},              // a key that is no file name
        {"dot.mp4", "./ok.mp4"},
    };
    json meta = json::object();
    std::vector<std::string> all;
    for (const auto& [orig, rel] : records) {
        meta[orig] = clip_record("0123456789abcdef", rel, rel != orig);
        all.push_back(orig);
    }
    test::write_text(p.state_file(),
                     dump_file_json(json{{"groups", json::array({group_record("", all)})}, {"meta", meta},
                                         {"last_scan", ""}, {"lib", lib}}));
    const auto outside_before = listing(outside.path());

    const json opened = p.b->open_project(p.pid);
    std::set<std::string> refused;
    for (const auto& r : opened.value("refused", json::array())) refused.insert(r["name"].get<std::string>());
    const std::set<std::string> leading_out = {"up.mp4", "abs.mp4", "linked.mp4", "../victim.mp4", "dot.mp4"};
    EXPECT_EQ(refused, leading_out);
    EXPECT_EQ(p.b->meta.size(), 2u);
    EXPECT_TRUE(p.b->meta.contains("ok.mp4") && p.b->meta.contains("done.mp4"));

    for (const auto& orig : leading_out)
        EXPECT_EQ(p.call("media_info", json::array({orig})), error_record("找不到该视频")) << orig;
    const json gone =
        p.call("delete_files", json::array({json(std::vector<std::string>(leading_out.begin(), leading_out.end()))}));
    EXPECT_EQ(gone["deleted"], json::array());
    const json moved = p.call("apply", json::array({board_of(all), "move"}));
    ASSERT_FALSE(moved.contains("error")) << moved;
    EXPECT_EQ(moved["count"], 1);  // ok.mp4 alone
    EXPECT_EQ(listing(outside.path()), outside_before);
}

}  // namespace
}  // namespace ostrel::wstest
