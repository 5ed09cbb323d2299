// The takes' quality on the board: the figures kept with each clip record,
// the ratings and suggestions the payload and suggest_picks give, copies
// counted once, clips recorded before the measure measured by rate_clips,
// and the state file and the clip list with the figures.
#include <gtest/gtest.h>

#include <map>

#include "core/clip_list.hpp"
#include "core/fileio.hpp"
#include "open_project_fixture.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel::wstest {
namespace {

const test::ClipOptions SHOT = test::ClipOptions{}.with_source("testsrc2").with_size("320x180").with_rate(12);

// A board of one group per list of ids, as the page saves it.
json board(const std::vector<std::vector<std::string>>& groups) {
    json out = json::array();
    for (const auto& g : groups) {
        json clips = json::array();
        for (const auto& id : g) clips.push_back(json{{"id", id}});
        out.push_back(json{{"name", ""}, {"clips", clips}});
    }
    return out;
}

// The items of a payload by id.
std::map<std::string, json> items_of(const json& payload) {
    std::map<std::string, json> out;
    for (const auto& g : payload["groups"])
        for (const auto& it : g["items"]) out[it["id"].get<std::string>()] = it;
    return out;
}

bool lists(const json& texts, const std::string& text) {
    for (const auto& t : texts)
        if (t == text) return true;
    return false;
}

// A project of takes of one shot: clean, blurred and noisy.
struct ThreeTakes {
    OpenProject p;
    ThreeTakes() {
        test::make_clip(p.src / "clean.mp4", 3.0, SHOT);
        test::make_clip(p.src / "blurred.mp4", 3.0, test::ClipOptions(SHOT).with_filters("gblur=sigma=2"));
        test::make_clip(p.src / "noisy.mp4", 3.0, test::ClipOptions(SHOT).with_filters("noise=alls=30:allf=t"));
        const json r = p.call("analyze");
        EXPECT_FALSE(r.contains("error")) << r.dump();
        const json s = p.call("save_state", json::array({board({{"blurred.mp4", "clean.mp4", "noisy.mp4"}})}));
        EXPECT_EQ(s["ok"], true) << s.dump();
    }
};

TEST(TakeRating, TheBoardSuggestsTheCleanTakeAndSaysWhy) {
    ThreeTakes t;
    OpenProject& p = t.p;
    for (const char* id : {"clean.mp4", "blurred.mp4", "noisy.mp4"}) {
        const json& q = p.b->meta[id]["quality"];
        EXPECT_EQ(q["v"], core::QUALITY_VERSION) << id;
        EXPECT_GT(q["bytes"].get<double>(), 0) << id;
        EXPECT_EQ(q["width"], 320) << id;
    }
    const json payload = p.call("current_payload");
    const json& g = payload["groups"][0];
    EXPECT_EQ(g["suggested_pick"], "clean.mp4");
    EXPECT_EQ(g["suggest_note"], "");
    EXPECT_FALSE(g["suggest_reasons"].empty());
    auto items = items_of(payload);
    for (const auto& [id, it] : items) {
        ASSERT_TRUE(it["quality"].is_number()) << id;
        EXPECT_GT(it["quality"].get<double>(), 0) << id;
        EXPECT_LE(it["quality"].get<double>(), 1) << id;
        EXPECT_EQ(it["figures"]["width"], 320) << id;
        EXPECT_TRUE(it["figures"]["sharpness"].is_number()) << id;
        EXPECT_FALSE(it["pick"].get<bool>()) << "a suggestion is no pick";
    }
    EXPECT_GT(items["clean.mp4"]["quality"], items["blurred.mp4"]["quality"]);
    EXPECT_GT(items["clean.mp4"]["quality"], items["noisy.mp4"]["quality"]);
    EXPECT_TRUE(lists(items["blurred.mp4"]["reasons"], "偏模糊")) << items["blurred.mp4"]["reasons"].dump();
    EXPECT_TRUE(lists(items["noisy.mp4"]["reasons"], "噪点偏多")) << items["noisy.mp4"]["reasons"].dump();

    // The board as the page has it, saved or not: a take alone has no
    // choice; without the clean take the blurred and noisy ones compete.
    const json s = p.call("suggest_picks", json::array({board({{"clean.mp4"}, {"blurred.mp4", "noisy.mp4", "ghost.mp4"}})}));
    ASSERT_EQ(s["groups"].size(), 2u);
    EXPECT_TRUE(s["groups"][0]["suggested_pick"].is_null());
    EXPECT_EQ(s["groups"][0]["suggest_note"], "只有一个镜次，不需要挑选");
    EXPECT_FALSE(s["items"].contains("ghost.mp4"));
    EXPECT_TRUE(s["items"]["blurred.mp4"]["quality"].is_number());
    EXPECT_EQ(s["groups"][1]["suggested_pick"].is_null(), !s["groups"][1]["suggest_note"].get<std::string>().empty());
}

TEST(TakeRating, CopiesOfOneAnotherCountAsOneCandidate) {
    OpenProject p;
    test::make_clip(p.src / "a.mp4", 3.0, SHOT);
    fs::copy_file(p.src / "a.mp4", p.src / "a copy.mp4");
    // The same pictures in another file: a near copy, not byte for byte.
    test::make_clip(p.src / "a retagged.mp4", 3.0, test::ClipOptions(SHOT).with_metadata("title", "另一个"));
    test::make_clip(p.src / "soft.mp4", 3.0, test::ClipOptions(SHOT).with_filters("gblur=sigma=2"));
    ASSERT_FALSE(p.call("analyze").contains("error"));
    ASSERT_NE(p.b->meta["a.mp4"]["hash"], p.b->meta["a retagged.mp4"]["hash"]);

    const json s = p.call("suggest_picks", json::array({board({{"a.mp4", "a copy.mp4", "soft.mp4"},
                                                                 {"a.mp4", "a retagged.mp4", "soft.mp4"},
                                                                 {"a.mp4", "a copy.mp4"}})}));
    ASSERT_EQ(s["groups"].size(), 3u);
    // Two copies at the top would be too close to call; as one candidate
    // they stand well above the soft take.
    EXPECT_EQ(s["groups"][0]["suggested_pick"], "a.mp4") << s["groups"][0].dump();
    EXPECT_TRUE(s["groups"][1]["suggested_pick"] == "a.mp4" || s["groups"][1]["suggested_pick"] == "a retagged.mp4")
        << s["groups"][1].dump();
    EXPECT_TRUE(s["groups"][2]["suggested_pick"].is_null());
    EXPECT_EQ(s["groups"][2]["suggest_note"], "这一组的镜次互为副本，保留哪个都一样");
}

TEST(TakeRating, ClipsRecordedBeforeTheMeasureAreMeasuredOnRequest) {
    ThreeTakes t;
    OpenProject& p = t.p;
    std::map<std::string, json> measured;
    for (auto& [id, rec] : p.b->meta.items()) {
        measured[id] = rec["quality"];
        rec.erase("quality");  // as a build before the measure recorded it
    }
    p.b->meta["noisy.mp4"]["quality"] = json{{"v", core::QUALITY_VERSION + 1}, {"sharpness", 1}};  // another measure
    p.b->_persist();
    p.reopen();
    const json before = p.call("current_payload");
    EXPECT_TRUE(before["groups"][0]["suggested_pick"].is_null());
    EXPECT_EQ(before["groups"][0]["suggest_note"], "还没有画质评分");
    EXPECT_TRUE(items_of(before)["clean.mp4"]["quality"].is_null());

    // A little at a time, until every clip is measured.
    int calls = 0, rated = 0;
    for (json r; calls < 10; ++calls) {
        r = p.call("rate_clips", {0.2});
        ASSERT_FALSE(r.contains("error")) << r.dump();
        EXPECT_GE(r["rated"].get<int>(), 1) << "each call measures at least one clip";
        rated += r["rated"].get<int>();
        if (r["left"] == 0) break;
    }
    EXPECT_EQ(rated, 3);
    // The same frames as the analysis read: the same figures.
    for (const auto& [id, q] : measured) EXPECT_EQ(p.b->meta[id]["quality"], q) << id;
    EXPECT_EQ(p.call("current_payload")["groups"][0]["suggested_pick"], "clean.mp4");
    // Kept in the state file, without a new revision of the board.
    p.reopen();
    EXPECT_EQ(p.b->meta["clean.mp4"]["quality"], measured["clean.mp4"]);
    EXPECT_EQ(p.call("rate_clips", {0.2}), (json{{"rated", 0}, {"failed", 0}, {"left", 0}}));

    // A clip whose file is gone is told as failed, not measured forever.
    p.b->meta["clean.mp4"].erase("quality");
    fs::remove(p.src / "clean.mp4");
    EXPECT_EQ(p.call("rate_clips", {0.2}), (json{{"rated", 0}, {"failed", 1}, {"left", 0}}));
}

TEST(TakeRating, FiguresTravelWithTheRecordAndTheList) {
    ThreeTakes t;
    OpenProject& p = t.p;
    // The state file holds the figures as an extra key of each record,
    // which the readers of the state keep.
    const auto state = ws::parse_state_text(*core::read_file(p.state_file()));
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["meta"]["clean.mp4"]["quality"], p.b->meta["clean.mp4"]["quality"]);
    // A save of the page changes tags and picks, never the figures.
    json saved = board({{"blurred.mp4", "clean.mp4", "noisy.mp4"}});
    saved[0]["clips"][1]["tag"] = "好";
    saved[0]["clips"][1]["pick"] = true;
    ASSERT_EQ(p.call("save_state", json::array({saved}))["ok"], true);
    p.reopen();
    EXPECT_EQ(p.b->meta["clean.mp4"]["quality"], (*state)["meta"]["clean.mp4"]["quality"]);
    // A pick of the user's stays the user's; the suggestion is told beside it.
    const json payload = p.call("current_payload");
    EXPECT_EQ(items_of(payload)["clean.mp4"]["pick"], true);
    EXPECT_EQ(payload["groups"][0]["suggested_pick"], "clean.mp4");

    // The list of the board has the quality in its last column.
    const json r = p.call("save_clip_list", {saved, "csv", nullptr});
    ASSERT_EQ(r["ok"], true) << r.dump();
    const auto rows = test::read_csv(r["path"].get<std::string>());
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].back(), "画质");
    const auto items = items_of(payload);
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_NEAR(std::stod(rows[i].back()), items.at(rows[i][3])["quality"].get<double>(), 0.006) << rows[i][3];
}

}  // namespace
}  // namespace ostrel::wstest
