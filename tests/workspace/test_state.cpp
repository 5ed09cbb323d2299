// The state file, clip places, library folder names and _safe_name.
#include <regex>
#include <tuple>
#include <vector>

#include "tests/workspace/project_fixture.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {
namespace {

using testing_ws::clip_record;
using testing_ws::group_record;
using testing_ws::slurp;
using testing_ws::spill;

// Each row pairs a raw name with the folder name _safe_name makes of it. The rows fix the order of
// the work: forbidden and control characters go first, then blanks and dots are trimmed from both
// ends, and last the text is cut to 60 characters. So ". x ." gives "x", while the dot and blank
// inside "a.b c" stay. A name with nothing left comes back empty, as does no name at all.
TEST(SafeName, Table) {
    const std::string seventy(70, 'a');
    std::string chinese70;
    for (int i = 0; i < 70; ++i) chinese70 += "镜";
    std::string chinese60;
    for (int i = 0; i < 60; ++i) chinese60 += "镜";
    // 61 characters: 59 letters, a blank and "c". The cut to 60 drops only the "c", so the blank
    // ends the result; trimming after the cut would have removed it too.
    const std::string cut_at_blank = std::string(59, 'b') + " c";

    struct Case {
        std::optional<std::string> in;
        std::string out;
    };
    const Case cases[] = {
        {"  Shots: 1/2  ", "Shots 12"},
        {". x .", "x"},
        {"a?\\*", "a"},
        {seventy, std::string(60, 'a')},
        {chinese70, chinese60},                      // characters, not bytes
        {cut_at_blank, std::string(59, 'b') + " "},  // the cut comes last
        {"\u3000镜头 1\u3000", "镜头 1"},            // ideographic space trimmed
        {"\u00a0\t\n name \r\u2003", "name"},
        {"/\\:*?\"<>|", ""},
        {"....", ""},
        {"???", ""},
        {" . . ", ""},
        {"a.b c", "a.b c"},
        {"in\u3000side kept", "in\u3000side kept"},
        // Control characters go: a name never makes a folder with a line break in it.
        {"in\u3000side\tkept", "in\u3000sidekept"},
        {"x\x01y", "xy"},
        {"镜头\n第二组", "镜头第二组"},
        {"a\x7f\u0085\u009fb", "ab"},
        {"\x01 .name. \x02", "name"},
        {std::string("a\0b", 3), "ab"},
        {std::nullopt, ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(_safe_name(c.in), c.out) << c.in.value_or("<none>");
}

TEST(SafeName, NeverCutsInsideACharacter) {
    // 61 characters but 65 bytes, since each Chinese character takes three bytes in UTF-8. A cut
    // at 60 bytes would keep one byte of "镜" and leave text that is not UTF-8.
    const std::string text = std::string(59, 'a') + "镜头";
    EXPECT_EQ(_safe_name(text), std::string(59, 'a') + "镜");
}

TEST(Stamps, LocalTimeForms) {
    // regex_match has to cover the whole text, so seconds or a zone at the end of the minute form
    // would fail here. Only the shape is tested, not the time itself.
    EXPECT_TRUE(std::regex_match(local_minute_stamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")));
    EXPECT_TRUE(std::regex_match(local_second_stamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

TEST(StateReader, LenientTable) {
    struct Case {
        std::string text;
        bool state;
    };
    // Text counts as a state only when it parses, is UTF-8 and has an object at the top. Missing
    // members do not matter ("{}" is accepted), nor does an extra one such as "lib".
    const Case cases[] = {
        {"", false},
        {"{", false},
        {"[]", false},
        {"\"text\"", false},
        {"{\"groups\": [], \"name\": \"\xff\"}", false},  // not UTF-8
        {"{}", true},
        {"{\"groups\": [], \"meta\": {}, \"last_scan\": \"\", \"lib\": \"x\"}", true},
    };
    for (const auto& c : cases) EXPECT_EQ(ws::parse_state_text(c.text).has_value(), c.state) << c.text;
}

TEST(StateReader, MembersBroughtToTheirTypes) {
    // Wrong entries are dropped one by one without refusing the rest: the group 1, the origs 2 and
    // null, and the record 3 go. A member of the wrong type as a whole becomes empty, as with
    // origs "x" and last_scan 5.
    auto s = ws::parse_state_text(R"({"groups": [1, {"name": "g", "origs": ["a", 2, null, "b"]},
        {"name": "h", "origs": "x"}], "meta": {"a": {"sig": "1"}, "b": 3}, "last_scan": 5})");
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["groups"].size(), 2u);
    EXPECT_EQ((*s)["groups"][0]["origs"], json({"a", "b"}));
    EXPECT_EQ((*s)["groups"][1]["origs"], json::array());
    EXPECT_EQ((*s)["meta"].size(), 1u);
    EXPECT_EQ((*s)["last_scan"], "");
    // Here the containers themselves are swapped, a list for meta and an object for groups. Each
    // comes back empty in its right type, so code that walks them needs no check of its own.
    auto m = ws::parse_state_text(R"({"meta": [1, 2], "groups": {"a": 1}})");
    ASSERT_TRUE(m);
    EXPECT_TRUE((*m)["meta"].is_object() && (*m)["meta"].empty());
    EXPECT_TRUE((*m)["groups"].is_array() && (*m)["groups"].empty());
    // The board's threshold and the way of the last export: kept when they
    // are what the board can take, else left out.
    for (const auto& [text, threshold, mode] : std::vector<std::tuple<std::string, json, json>>{
             {R"({"threshold": 0.625, "export_mode": "move"})", 0.625, "move"},
             {R"({"threshold": "0.6", "export_mode": "sideways"})", nullptr, nullptr},
             {R"({"threshold": null, "export_mode": 1})", nullptr, nullptr},
             {R"({"threshold": 7.5})", nullptr, nullptr}}) {
        auto t = ws::parse_state_text(text);
        ASSERT_TRUE(t) << text;
        // The default is null, so a member left out and one kept as null look the same to this
        // check.
        EXPECT_EQ(t->value("threshold", json()), threshold) << text;
        EXPECT_EQ(t->value("export_mode", json()), mode) << text;
    }
}

class StateTest : public testing_ws::ProjectFixture {
protected:
    // A project on a fresh folder, opened; gives its id.
    std::string open_new(const std::string& name = "Shots") {
        // Tests build their expected paths from src, so it is set here, before the project is
        // created; until open_new runs it is an empty path.
        src = folder("shots");
        const std::string id = create(src, name);
        json r = call("open_project", {id});
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a function that gives back a string.
        EXPECT_FALSE(r.contains("error")) << r.dump();
        return id;
    }
    fs::path src;
};

TEST_F(StateTest, FileWithoutMetaOrGroupsOpensWithABoard) {
    const std::string id = open_new();
    struct Case {
        std::string text;
        size_t groups;
    };
    const Case cases[] = {
        {R"({"groups": [{"name": "a", "note": "", "prompt": "", "origs": ["x.mp4"]}]})", 1},
        {R"({"meta": {}})", 0},
        {R"({})", 0},
    };
    for (const auto& c : cases) {
        spill(proj_folder(id) / "state.json", c.text);
        json r = call("open_project", {id});
        ASSERT_TRUE(r.contains("payload")) << r.dump();
        EXPECT_FALSE(r.contains("empty"));
        EXPECT_EQ(r["payload"]["groups"].size(), c.groups);
        // x.mp4 has no record in meta, so its group stays on the board but shows no items.
        for (const auto& g : r["payload"]["groups"]) EXPECT_TRUE(g["items"].empty());
        EXPECT_TRUE(b().meta.empty());
        EXPECT_EQ(r["last_scan"], "");
    }
}

TEST_F(StateTest, UnreadableStateOpensEmpty) {
    const std::string id = open_new();
    for (const std::string text : {"{not json", "[1, 2]", "\xef\xbb\xbf{\"groups\": [\xff]}"}) {
        spill(proj_folder(id) / "state.json", text);
        json r = call("open_project", {id});
        // The answer differs from that for "{}": a file that cannot be read gives "empty" and no
        // payload, while a readable one without members gives a payload with no groups.
        EXPECT_EQ(r["empty"], true) << text;
        EXPECT_FALSE(r.contains("payload"));
    }
}

TEST_F(StateTest, LibFollowsTheProjectNameNotTheFile) {
    struct Case {
        std::string name;
        std::string lib;
    };
    const Case cases[] = {
        {"  Shots: 1/2  ", "Shots 12"},
        {"...", "已分组"},
        {"???", "已分组"},
        {"镜头", "镜头"},
    };
    for (const auto& c : cases) {
        const std::string id = create(folder("lib"), c.name);
        spill(proj_folder(id) / "state.json", R"({"groups": [], "meta": {}, "last_scan": "", "lib": "Other"})");
        json r = call("open_project", {id});
        EXPECT_EQ(r["lib"], c.lib) << c.name;
        EXPECT_EQ(b().lib_name, c.lib);
        EXPECT_EQ(b()._lib_dir(), folder("lib") / c.lib);
    }
}

TEST_F(StateTest, WrittenStateReadsBackAndWritesTheSameBytes) {
    const std::string id = open_new();
    json m = json::object();
    m["镜头 1.mp4"] = clip_record("0123456789abcdef", "Shots/组_1/Shots_1_001.mp4", true);
    m["b.mp4"] = clip_record("fedcba9876543210", "b.mp4", false, true);
    // Values that are easily changed by writing and reading: fractions, a number in exponent form,
    // and a tag with quotes and a line break. A drift in any of them shows in the comparison of
    // bytes at the end.
    m["b.mp4"]["aspect"] = 0.56;
    m["b.mp4"]["tag"] = "say \"hi\"\nnext";
    m["a.mp4"] = clip_record("00000000000000ff", "a.mp4");
    m["a.mp4"]["aspect"] = 1e-05;
    b().meta = m;
    // Also covered are an empty group without a name and gone.mp4, which has no record; all three
    // groups must survive the reopening.
    b().groups = json::array({group_record("第一组", {"b.mp4", "镜头 1.mp4"}), group_record("", {}),
                              group_record("z", {"gone.mp4", "a.mp4"})});
    b().last_scan = "2024-05-06 07:08";
    b()._persist();
    const std::string first = slurp(b()._state_path());
    EXPECT_NE(first.find("\"第一组\""), std::string::npos);  // non-ASCII as it is
    EXPECT_EQ(first.rfind("{\n \"groups\": [\n  {\n   \"name\"", 0), 0u);
    // Taken before the project is opened again, so it shows the board held in memory, to compare
    // with the one read from the file.
    const json payload = call("current_payload");

    json r = call("open_project", {id});
    ASSERT_TRUE(r.contains("payload"));
    EXPECT_EQ(r["payload"], payload);
    EXPECT_EQ(r["last_scan"], "2024-05-06 07:08");
    EXPECT_EQ(b().meta.dump(), m.dump());  // same records in the same order
    EXPECT_EQ(b().groups.size(), 3u);
    b()._persist();
    EXPECT_EQ(slurp(b()._state_path()), first);
}

TEST_F(StateTest, PersistWithoutProjectDoesNothing) {
    EXPECT_NO_THROW(b()._persist());
    // Doing nothing includes not creating the projects folder.
    EXPECT_FALSE(fs::exists(b().proj_dir()));
}

TEST_F(StateTest, ClipPlaces) {
    open_new();
    b().meta["a.mp4"] = clip_record("1", "Shots/g/a_001.mp4");
    // A record without "rel", to test the fallback to the clip's own name.
    b().meta["b.mp4"] = json{{"sig", "2"}, {"committed", false}, {"seconds", 1}, {"cols", 1}, {"aspect", 0.5}};
    EXPECT_EQ(b()._path("a.mp4"), src / "Shots/g/a_001.mp4");
    EXPECT_EQ(b()._path("b.mp4"), src / "b.mp4");  // no "rel": top of the source folder
    // _orig_path leaves "rel" aside: the same clip whose _path lies in the library is placed at
    // the top of the source folder.
    EXPECT_EQ(b()._orig_path("a.mp4"), src / "a.mp4");

    struct Case {
        fs::path p;
        bool inside;
    };
    // "shots2" begins with the same letters as "shots", so comparing plain text prefixes would
    // wrongly take it as inside; whole path parts have to match. The source folder itself counts
    // as inside, a relative path does not.
    const Case cases[] = {
        {src / "a.mp4", true},
        {src / "lib" / "g" / "x.mp4", true},
        {src, true},
        {src.parent_path() / "shots2" / "a.mp4", false},
        {src.parent_path() / "a.mp4", false},
        {src / ".." / "other" / "a.mp4", true},  // judged on the text alone
        {"relative/a.mp4", false},
    };
    for (const auto& c : cases) EXPECT_EQ(b()._under_source(c.p), c.inside) << c.p;
}

}  // namespace
}  // namespace ostrel
