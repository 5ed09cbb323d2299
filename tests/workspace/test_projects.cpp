// The project registry and the start screen's operations.
#include <regex>

#include "tests/workspace/project_fixture.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {
namespace {

using testing_ws::ScopedEnv;
using testing_ws::slurp;
using testing_ws::spill;

// Adds two views of the registry to the project fixture: the file as it stands on disk and the
// names as the list operation returns them. Tests use the first to see what was stored and the
// second to see what the start screen is told.
class ProjectsTest : public testing_ws::ProjectFixture {
protected:
    // Parses the file afresh on each call, so a value taken before an operation can be compared
    // with one taken after it. json::parse throws on text that is not JSON, so this is for
    // registries expected to be valid.
    json registry() { return json::parse(slurp(b().projects_json())); }
    json names() {
        json out = json::array();
        for (const auto& v : call("list_projects")) out.push_back(v["name"]);
        return out;
    }
};

TEST_F(ProjectsTest, RegistryWrittenFromScratch) {
    EXPECT_EQ(call("list_projects"), json::array());
    // Listing must not write an empty registry, so this check has to come before create_project
    // makes the file.
    EXPECT_FALSE(fs::exists(b().projects_json()));
    const fs::path dir = folder("Shots");
    json view = call("create_project", {dir.string(), ""});

    // rec below is a reference into reg, so reg has to stay alive and unchanged while rec is in
    // use.
    json reg = registry();
    ASSERT_EQ(reg.size(), 1u);
    const json& rec = reg[0];
    std::vector<std::string> keys;
    // Keys are gathered in iteration order, so the comparison checks the order in which members
    // are written as well as their presence.
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "folder", "created", "last_opened"}));
    // regex_match covers the whole string, so the id is exactly twelve lowercase hex digits. An id
    // such as "unknownid000", used by other tests, can therefore not belong to a real project.
    EXPECT_TRUE(std::regex_match(rec["id"].get<std::string>(), std::regex("[0-9a-f]{12}")));
    EXPECT_EQ(rec["name"], "Shots");
    EXPECT_EQ(rec["folder"], dir.string());
    EXPECT_EQ(rec["created"], rec["last_opened"]);
    EXPECT_TRUE(std::regex_match(rec["created"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")));
    // The file itself follows the writing convention.
    EXPECT_EQ(slurp(b().projects_json()), dump_file_json(reg));

    // The view: the record, then thumb, exists, has_state.
    json expected = rec;
    expected["thumb"] = "";  // no clips, no cover
    expected["exists"] = true;
    expected["has_state"] = false;
    expected["clip_count"] = 0;
    expected["group_count"] = 0;
    expected["last_analysis"] = "";
    // Comparing the dumped text makes member order count: the five members of the record come
    // first, then the six added above in that order.
    EXPECT_EQ(view.dump(), expected.dump());
    EXPECT_FALSE(fs::exists(proj_folder(rec["id"])));  // no project folder until opened
}

TEST_F(ProjectsTest, CreateOnMissingFolderChangesNothing) {
    json r = call("create_project", {(root() / "nope").string(), "x"});
    EXPECT_EQ(r, json({{"error", "文件夹不存在"}}));
    EXPECT_FALSE(fs::exists(b().projects_json()));
    // A path that exists but is a regular file gets the same error as a missing one, so existence
    // alone is not enough.
    spill(root() / "file.txt", "x");
    EXPECT_EQ(call("create_project", {(root() / "file.txt").string(), "x"})["error"], "文件夹不存在");
    // No folder has a NUL in its path: one given is never cut short there.
    EXPECT_EQ(call("create_project", {root().string() + std::string("\0", 1) + "x", "x"})["error"], "文件夹不存在");
}

TEST_F(ProjectsTest, NameRules) {
    folder("Shots");
    // The folders have to exist because create_project refuses missing ones. This one is named
    // with three blanks, to tell trimming a given name from trimming a folder's name.
    folder("   ");
    struct Case {
        std::string dir;
        // Held as json rather than a string so that a case can pass null, which counts as no name.
        json name;
        std::string expected;
    };
    // A name is trimmed first and the folder's name is used if nothing remains: "   " gives
    // "Shots", while "  My cut  " keeps its inner blank. The ideographic space U+3000 is trimmed
    // like an ASCII blank.
    const Case cases[] = {
        {"Shots", "", "Shots"},
        {"Shots", "   ", "Shots"},
        {"Shots", nullptr, "Shots"},
        {"Shots", "  My cut  ", "My cut"},
        {"Shots", "\u3000镜头\u3000", "镜头"},
        {"   ", "", "   "},  // folder name of blanks: kept unchanged
    };
    for (const auto& c : cases) {
        // Five of the six cases use the same folder, which is allowed: an existing project on a
        // folder does not block another.
        json view = call("create_project", {(root() / "src" / c.dir).string(), c.name});
        EXPECT_EQ(view["name"], c.expected) << c.name.dump();
    }
}

TEST_F(ProjectsTest, FolderPathNormalForm) {
    fs::create_directories(root() / "home" / "clips" / "day1");
    // "~" is expanded through HOME, so the tests point it at a directory under their own root
    // instead of the real home.
    ScopedEnv home("HOME", (root() / "home").string());
    const std::string base = root().string();
    struct Case {
        std::string given;
        std::string stored;
    };
    // In the second case "~" becomes base + "/home", the doubled slash is folded and the last one
    // dropped. A ".." stays because removing it as text could name another directory when the
    // component before it is a symbolic link.
    const Case cases[] = {
        {"~/clips/day1", base + "/home/clips/day1"},
        {"~/clips//day1/", base + "/home/clips/day1"},
        {base + "/home/./clips/day1/.", base + "/home/clips/day1"},
        {base + "/home/clips/day1/../day1", base + "/home/clips/day1/../day1"},  // ".." kept
    };
    for (const auto& c : cases) {
        json view = call("create_project", {c.given, ""});
        EXPECT_EQ(view["folder"], c.stored) << c.given;
        EXPECT_EQ(view["exists"], true);
    }
    // The function works on text alone, so relative paths and paths that do not exist are fine
    // here. The next two cases are the ones where stripping could leave nothing: "./" stays "."
    // and "//" stays "/".
    EXPECT_EQ(ws::normal_folder_text("a//b/./c/"), "a/b/c");
    EXPECT_EQ(ws::normal_folder_text("./"), ".");
    EXPECT_EQ(ws::normal_folder_text("//"), "/");
}

TEST_F(ProjectsTest, ListedMostRecentlyOpenedFirstAndStable) {
    // B and E share one opening time and A and D another, to test ties. C has no last_opened at
    // all. The times are written year first, so their text order is also their time order.
    json reg = json::parse(R"([
      {"id": "aaaaaaaaaaaa", "name": "A", "folder": "/nowhere/a", "created": "2024-01-01 10:00", "last_opened": "2024-01-02 10:00"},
      {"id": "bbbbbbbbbbbb", "name": "B", "folder": "/nowhere/b", "created": "2024-01-01 10:00", "last_opened": "2024-03-01 09:00", "color": "red"},
      {"id": "cccccccccccc", "name": "C", "folder": "/nowhere/c", "created": "2024-01-01 10:00"},
      {"id": "dddddddddddd", "name": "D", "folder": "/nowhere/d", "created": "2024-01-01 10:00", "last_opened": "2024-01-02 10:00"},
      {"id": "eeeeeeeeeeee", "name": "E", "folder": "/nowhere/e", "created": "2024-01-01 10:00", "last_opened": "2024-03-01 09:00"}
    ])");
    spill(b().projects_json(), reg.dump());
    // Newest first gives B and E, then A and D, each pair in file order as a stable sort leaves
    // it. C comes last because a record without an opening time ranks as the oldest.
    EXPECT_EQ(names(), json({"B", "E", "A", "D", "C"}));
    json list = call("list_projects");
    EXPECT_EQ(list[0]["color"], "red");  // extra members handed on
    // A project whose folder is missing is still listed, only marked as not existing.
    EXPECT_EQ(list[0]["exists"], false);
    auto it = list[0].begin();
    // B's record has five usual members, so its extra one sits at index 5, ahead of the members
    // that the view adds.
    std::advance(it, 5);
    EXPECT_EQ(it.key(), "color");  // record members first, in their order
}

TEST_F(ProjectsTest, UnreadableRegistryReadsEmpty) {
    // The four texts are no JSON at all, an object where an array is expected, an array whose
    // entries are not records, and bytes that are not UTF-8.
    for (const std::string text : {"garbage", "{\"id\": 1}", "[1, \"x\"]", "\xff\xfe"}) {
        spill(b().projects_json(), text);
        EXPECT_EQ(call("list_projects"), json::array()) << text;
    }
    // The last damaged text is still in the file here. Creating a project replaces it with a valid
    // registry holding just the new record.
    create(folder("x"));
    EXPECT_EQ(registry().size(), 1u);
}

TEST_F(ProjectsTest, OpenEmptyProject) {
    const fs::path dir = folder("Empty");
    const std::string id = create(dir);
    json r = call("open_project", {id});
    // The comparison is on text, so member order counts. The revision is read from the backend
    // after the call, since its value is not fixed by this test.
    EXPECT_EQ(r.dump(), json({{"name", "Empty"}, {"path", dir.string()}, {"lib", "Empty"},
                              {"count", 0}, {"last_scan", ""}, {"last_analysis", ""}, {"empty", true},
                              {"rev", b().board_rev}})
                            .dump());
    // These directories come from opening, as creating a project makes no project folder.
    EXPECT_TRUE(fs::is_directory(proj_folder(id) / "sprites"));
    EXPECT_TRUE(fs::is_directory(proj_folder(id) / "fp"));
    EXPECT_FALSE(fs::exists(proj_folder(id) / "state.json"));  // opening writes no state
    // The work directory reaches the open project through symbolic links, one to the user's source
    // folder and one to the sprites in the project folder.
    EXPECT_EQ(fs::read_symlink(b().work / "videos"), dir);
    EXPECT_EQ(fs::read_symlink(b().work / "sprites"), proj_folder(id) / "sprites");
    EXPECT_EQ(b().sprites, proj_folder(id) / "sprites");
    EXPECT_EQ(b().fpdir, proj_folder(id) / "fp");
    // The project folder exists by now but state.json does not, so has_state cannot simply mean
    // that the folder is there.
    EXPECT_EQ(call("list_projects")[0]["has_state"], false);
}

TEST_F(ProjectsTest, OpenFailuresLeaveTheOpenProjectOpen) {
    const std::string kept = create(folder("Kept"), "Kept");
    const fs::path gone_dir = folder("Gone");
    const std::string gone = create(gone_dir, "Gone");
    ASSERT_FALSE(call("open_project", {kept}).contains("error"));
    // This record is put in memory only and serves as a marker: closing or reloading the project
    // during a failed opening would lose it.
    b().meta["x.mp4"] = testing_ws::clip_record("1", "x.mp4");

    fs::remove_all(gone_dir);
    // Taken after the folder is removed and before the failing calls, so any change they make to
    // the registry shows up.
    const json before = registry();
    EXPECT_EQ(call("open_project", {gone}), json({{"error", "项目对应的文件夹已不存在或被移动"}}));
    EXPECT_EQ(call("open_project", {"000000000000"}), json({{"error", "项目不存在"}}));
    EXPECT_EQ(registry(), before);
    EXPECT_EQ(b().proj_name, "Kept");
    EXPECT_EQ(b().proj, proj_folder(kept));
    EXPECT_TRUE(b().meta.contains("x.mp4"));
    json list = call("list_projects");
    // Whether a folder exists is looked up when listing, so Gone turns false without any change to
    // its record.
    for (const auto& v : list) EXPECT_EQ(v["exists"], v["name"] == "Kept") << v.dump();
}

TEST_F(ProjectsTest, RenameRules) {
    const std::string id = create(folder("Shots"), "Shots");
    ASSERT_FALSE(call("open_project", {id}).contains("error"));
    // An empty name is answered with ok but leaves the old name in place.
    EXPECT_EQ(call("rename_project", {id, ""}), json({{"ok", true}}));
    EXPECT_EQ(registry()[0]["name"], "Shots");
    EXPECT_EQ(call("rename_project", {id, "  New: name "}), json({{"ok", true}}));
    EXPECT_EQ(registry()[0]["name"], "New: name");
    EXPECT_EQ(b().lib_name, "Shots");  // follows the new name from the next opening on
    EXPECT_EQ(b().proj_name, "Shots");
    // The stored name keeps its colon, but the library name taken from it at opening does not:
    // "New: name" gives "New name".
    EXPECT_EQ(call("open_project", {id})["lib"], "New name");

    const json before = registry();
    EXPECT_EQ(call("rename_project", {"unknownid000", "x"}), json({{"ok", true}}));
    EXPECT_EQ(registry(), before);
}

TEST_F(ProjectsTest, DuplicateNamesAndCopiesTheProjectFolder) {
    const std::string id = create(folder("Shots"), "Shots");
    ASSERT_FALSE(call("open_project", {id}).contains("error"));
    spill(proj_folder(id) / "state.json", R"({"groups": [], "meta": {}, "last_scan": "", "lib": "Shots"})");
    spill(proj_folder(id) / "sprites" / "0123456789abcdef.jpg", "sheet");
    // The thumbnail lies outside the project folder and is named by project id, so copying the
    // folder alone would miss it.
    spill(b().thumbs_dir() / (id + ".jpg"), "thumb");
    // Two days back, so a copy that carried the time of copying instead of the original's would be
    // told apart.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(b().thumbs_dir() / (id + ".jpg"), old_time);
    {
        json reg = registry();
        // An extra member, to see that duplicating carries over the whole record and not just the
        // usual members.
        reg[0]["color"] = "red";
        spill(b().projects_json(), reg.dump());
    }

    json copy = call("duplicate_project", {id});
    EXPECT_EQ(copy["name"], "Shots 副本");
    EXPECT_EQ(copy["color"], "red");
    EXPECT_EQ(copy["has_state"], true);
    const std::string cid = copy["id"];
    EXPECT_NE(cid, id);
    EXPECT_EQ(copy["thumb"], "projthumbs/" + cid + ".jpg");
    EXPECT_EQ(slurp(proj_folder(cid) / "sprites" / "0123456789abcdef.jpg"), "sheet");
    EXPECT_EQ(fs::last_write_time(b().thumbs_dir() / (cid + ".jpg")), old_time);
    EXPECT_EQ(copy["folder"], registry()[0]["folder"]);

    // The suffix is added to whatever name the source has, so a copy of a copy carries it twice.
    EXPECT_EQ(call("duplicate_project", {cid})["name"], "Shots 副本 副本");
    EXPECT_EQ(registry().size(), 3u);
    EXPECT_EQ(call("duplicate_project", {"unknownid000"}), json({{"error", "项目不存在"}}));
}

TEST_F(ProjectsTest, DeleteRemovesRecordThumbAndFolderOnly) {
    const fs::path dir = folder("Shots");
    // A user's file inside the source folder, which has to survive the deletion of both projects
    // on that folder.
    spill(dir / "已分组" / "keep.txt", "user");
    const std::string a = create(dir, "A");
    // This project has no project folder, since it is never opened, so deleting it must cope with
    // that.
    const std::string never = create(dir, "Never opened");
    ASSERT_FALSE(call("open_project", {a}).contains("error"));
    spill(b().thumbs_dir() / (a + ".jpg"), "t");
    spill(b().thumbs_dir() / (never + ".jpg"), "t");
    spill(proj_folder(a) / "state.json", "{}");

    EXPECT_EQ(call("delete_project", {"unknownid000"}), json({{"ok", true}}));
    EXPECT_EQ(registry().size(), 2u);
    EXPECT_TRUE(fs::exists(proj_folder(a)));

    EXPECT_EQ(call("delete_project", {never}), json({{"ok", true}}));
    EXPECT_FALSE(fs::exists(b().thumbs_dir() / (never + ".jpg")));
    EXPECT_EQ(b().proj, proj_folder(a));  // another project's deletion leaves it open
    EXPECT_EQ(call("delete_project", {a}), json({{"ok", true}}));
    EXPECT_EQ(registry(), json::array());
    EXPECT_FALSE(fs::exists(proj_folder(a)));
    EXPECT_FALSE(fs::exists(b().thumbs_dir() / (a + ".jpg")));
    EXPECT_EQ(slurp(dir / "已分组" / "keep.txt"), "user");  // source never touched

    // The open project was closed first: nothing is saved or exported into it afterwards.
    EXPECT_FALSE(b().proj.has_value());
    EXPECT_EQ(call("save_state", {json::array()}), error_record("没有打开项目"));
    EXPECT_EQ(call("apply", {json::array()}), error_record("没有打开项目"));
    EXPECT_EQ(call("current_payload")["groups"], json::array());
    // Checked again after save_state and apply, either of which could have brought the deleted
    // folder back.
    EXPECT_FALSE(fs::exists(proj_folder(a)));
    // symlink_status looks at the link itself. A plain exists follows it and would also report
    // false for a link left behind with its target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(b().work / "videos")));
}

TEST_F(ProjectsTest, StrayIdsNeverReachOtherFiles) {
    const std::string other = create(folder("Other"));
    ASSERT_FALSE(call("open_project", {other}).contains("error"));
    json reg = registry();
    // Used as the last part of a path, "" and "." name the containing directory and ".." the one
    // above it, so a recursive delete with such an id would take other projects along.
    for (const std::string bad : {"", ".", ".."}) {
        json r = reg[0];
        r["id"] = bad;
        reg.push_back(r);
    }
    // The records with these ids really are in the registry and point to an existing folder, so
    // the refusals below are not due to an absent record.
    spill(b().projects_json(), reg.dump());
    for (const std::string bad : {"", ".", ".."}) {
        EXPECT_EQ(call("open_project", {bad})["error"], "项目不存在");
        EXPECT_EQ(call("delete_project", {bad}), json({{"ok", true}}));
    }
    EXPECT_TRUE(fs::is_directory(proj_folder(other)));
    EXPECT_TRUE(fs::exists(b().projects_json()));
}

TEST_F(ProjectsTest, TwoProjectsOnOneFolderKeepSeparateStates) {
    const fs::path dir = folder("Shared");
    const std::string a = create(dir, "A");
    const std::string c = create(dir, "C");
    ASSERT_NE(a, c);
    call("open_project", {a});
    call("save_state", {json::array({{{"name", "from A"}}})});
    call("open_project", {c});
    EXPECT_TRUE(fs::exists(proj_folder(a) / "state.json"));
    // C is open on the same source folder, yet A's saved state does not show up under it: state is
    // kept by project id, not by source folder.
    EXPECT_FALSE(fs::exists(proj_folder(c) / "state.json"));
    json list = call("list_projects");
    EXPECT_EQ(list.size(), 2u);
}

TEST_F(ProjectsTest, FolderHandedToTheApplicationFindsOrCreatesItsProject) {
    EXPECT_EQ(call("requested_project"), nullptr);  // nothing asked for

    // A folder without a project gets a new one named after it.
    const fs::path shots = folder("Shots");
    // The request only waits in the backend. The project is found or created when
    // requested_project collects it.
    b().request_open(shots);
    json made = call("requested_project");
    EXPECT_EQ(made["name"], "Shots");
    EXPECT_EQ(made["folder"], shots.string());
    EXPECT_EQ(call("requested_project"), nullptr);  // taken once

    // The same folder by another road (a link, a trailing separator) is the
    // same project; of two projects on one folder the one opened last wins.
    const std::string older = made["id"];
    const std::string newer = create(shots, "Again");
    call("open_project", {newer});
    fs::create_directory_symlink(shots, root() / "link");
    // Neither spelling equals the stored folder text, so a plain comparison of strings would
    // create a new project for each.
    for (const fs::path& road : {root() / "link", fs::path(shots.string() + "/")}) {
        b().request_open(road);
        EXPECT_EQ(call("requested_project")["id"], newer) << road;
    }
    EXPECT_EQ(registry().size(), 2u);
    ASSERT_NE(older, newer);

    // Several folders queued: each gets its project, the last one is given.
    const fs::path other = folder("Other");
    b().request_open(other);
    b().request_open(shots);
    // Other is queued first and gets a project although only the answer for shots is returned,
    // which takes the registry from two records to three.
    EXPECT_EQ(call("requested_project")["id"], newer);
    EXPECT_EQ(registry().size(), 3u);

    // A folder gone in the meantime is an error record; nothing is made.
    b().request_open(root() / "gone");
    EXPECT_EQ(call("requested_project")["error"], "文件夹不存在：" + (root() / "gone").string());
    EXPECT_EQ(registry().size(), 3u);

    // A project's library folder (as a desktop without a file manager hands
    // it over) opens that project; no project is made on it.
    fs::create_directories(shots / "Again");
    // The directory exists and could be given a project of its own. It is recognised because it
    // lies in the folder of the project Again and bears its library name.
    b().request_open(shots / "Again");
    EXPECT_EQ(call("requested_project")["id"], newer);
    EXPECT_EQ(registry().size(), 3u);
}

TEST_F(ProjectsTest, FolderProjectsFindsTheProjectsOfAFolderHoweverWritten) {
    const fs::path shots = folder("Shots");
    const std::string first = create(shots, "First");
    const std::string other = create(folder("Other"), "Other");
    const std::string second = create(shots, "Second");
    // First is opened after Second was created, which puts it ahead in the expected lists.
    call("open_project", {first});
    fs::create_directory_symlink(shots, root() / "link");
    ScopedEnv home("HOME", root().string());
    struct Case {
        std::string path;
        std::vector<std::string> ids;  // most recently opened first
    };
    // A folder without projects, a missing folder and an empty path all give an empty list rather
    // than an error record.
    const Case cases[] = {
        {shots.string(), {first, second}},
        {shots.string() + "/", {first, second}},
        {(root() / "link").string(), {first, second}},
        {"~/src/Shots", {first, second}},
        {(root() / "src" / "Other").string(), {other}},
        {folder("Fresh").string(), {}},
        {(root() / "gone").string(), {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> ids;
        for (const auto& v : call("folder_projects", {c.path})) ids.push_back(v["id"].get<std::string>());
        EXPECT_EQ(ids, c.ids);
    }
    EXPECT_EQ(call("folder_projects", {nullptr}), json::array());
    EXPECT_EQ(registry().size(), 3u) << "asking makes nothing";
}

TEST_F(ProjectsTest, LastProjectTellsWhetherTheBoardWasLeft) {
    EXPECT_EQ(call("last_project"), nullptr);
    const std::string a = create(folder("A"), "A");
    const std::string c = create(folder("C"), "C");
    EXPECT_EQ(call("last_project"), nullptr) << "creating is not opening";

    call("open_project", {a});
    json last = call("last_project");
    EXPECT_EQ(last["project"]["id"], a);
    EXPECT_EQ(last["board"], true);
    EXPECT_EQ(last["project"], call("list_projects")[0]);

    EXPECT_EQ(call("leave_board"), json({{"ok", true}}));
    // Leaving the board keeps the last project on offer and only turns this flag off. The next
    // opening turns it on again.
    EXPECT_EQ(call("last_project")["board"], false);
    call("open_project", {c});
    EXPECT_EQ(call("last_project")["project"]["id"], c);
    EXPECT_EQ(call("last_project")["board"], true);

    // Another run of the application reads the same.
    BackendOptions o;
    // Sharing app_support is what lets the second backend find the answer: it has opened nothing
    // itself, so the last project must come from disk.
    o.app_support = b().app_support;
    o.web_dir = root() / "web";
    o.temp_dir = root() / "tmp";
    Backend later(o);
    EXPECT_EQ(call_operation(later, "last_project", json::array())["project"]["id"], c);

    // A deleted project is offered no more; a damaged file reads as none.
    call("delete_project", {c});
    EXPECT_EQ(call("last_project"), nullptr);
    spill(b().last_project_file(), "{\"id\": ");
    EXPECT_EQ(call("last_project"), nullptr);
}

TEST_F(ProjectsTest, ListingTellsTheBoardSizeAndLastAnalysis) {
    const std::string id = create(folder("counted"));
    // Clips on the board that have a record count; empty groups count as groups.
    spill(proj_folder(id) / "state.json", R"({"groups": [{"origs": ["a", "b"]}, {"origs": ["c", "ghost"]}, {"origs": []}],
        "meta": {"a": {}, "b": {}, "c": {}, "d": {}}, "last_scan": "", "lib": "x", "last_analysis": "2026-01-02 03:04"})");
    const std::string plain = create(folder("plain"));
    // A state file that cannot be parsed must not break the listing. Its project is shown with
    // zero clips and no analysis time.
    spill(proj_folder(plain) / "state.json", "not json");
    // Keyed by id so that the checks do not depend on the order of the list.
    json views = json::object();
    for (const auto& v : call("list_projects")) views[v["id"].get<std::string>()] = v;
    // a, b and c count. ghost is on the board without a record, and d has a record but is in no
    // group.
    EXPECT_EQ(views[id]["clip_count"], 3);
    EXPECT_EQ(views[id]["group_count"], 3);
    EXPECT_EQ(views[id]["last_analysis"], "2026-01-02 03:04");
    EXPECT_EQ(views[plain]["clip_count"], 0);
    EXPECT_EQ(views[plain]["last_analysis"], "");
}

TEST_F(ProjectsTest, RevealWithUnknownIdIsOk) {
    // An id not in the registry is answered with ok, as rename_project and delete_project do,
    // while open_project and duplicate_project return an error record.
    EXPECT_EQ(call("reveal_folder", {"unknownid000"}), json({{"ok", true}}));
}

}  // namespace
}  // namespace ostrel
