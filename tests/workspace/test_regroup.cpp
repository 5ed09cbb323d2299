// Re-grouping a board the user has worked on: the threshold kept with the
// board, groups arranged by hand kept as they are, group texts carried over
// (and what cannot be carried told), splits that never join what the board
// keeps apart, and how alike clips are to each group. On a project of
// synthetic clips (records and fingerprint files, no videos): takes of shots
// that come in families of look-alike shots.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "core/features/extractor.hpp"
#include "core/fileio.hpp"
#include "core/grouping.hpp"
#include "webgui/workspace/util.hpp"
#include "open_project_fixture.hpp"

namespace ostrel::wstest {
namespace {

using Ids = std::vector<std::string>;

class Worked : public ::testing::Test {
protected:
    // Four families of three shots of four takes: takes of one shot are
    // alike, shots of one family less so, families hardly at all.
    void SetUp() override {
        const int dim = core::default_extractor().dim();
        core::write_file_atomic(*p.b->fpdir / ws::FP_VERSION_FILE, core::default_extractor().version());
        std::mt19937 gen(11);
        std::normal_distribution<float> noise(0.f, 1.f);
        auto random_print = [&] {
            Fingerprint f(3, dim);
            for (long k = 0; k < f.size(); ++k) f.data()[k] = noise(gen);
            return f;
        };
        json members = json::array();
        for (int family = 0; family < 4; ++family) {
            const Fingerprint look = random_print();
            for (int shot = 0; shot < 3; ++shot) {
                const Fingerprint own = random_print();
                for (int take = 0; take < 4; ++take) {
                    Fingerprint f = random_print();
                    const float spread = 0.3f + 0.45f * float(take);
                    for (long k = 0; k < f.size(); ++k)
                        f.data()[k] = 0.8f * look.data()[k] + own.data()[k] + spread * f.data()[k];
                    const std::string orig = "f" + std::to_string(family) + "s" + std::to_string(shot) + "t" +
                                             std::to_string(take) + ".mp4";
                    const std::string sig = ws::md5_hex(orig).substr(0, 16);
                    core::write_file_atomic(*p.b->fpdir / (sig + ".npy"), ws::npy_encode(f));
                    p.b->meta[orig] = json{{"sig", sig},   {"rel", orig},  {"committed", false}, {"isNew", false},
                                           {"tag", ""},    {"prompt", ""}, {"frame", 6},         {"seconds", 4},
                                           {"cols", 12},   {"aspect", 0.5625}};
                    members.push_back(orig);
                    shot_of[orig] = family * 3 + shot;
                }
            }
        }
        p.b->groups = json::array({json{{"name", ""}, {"note", ""}, {"prompt", ""}, {"origs", members}}});
        p.b->_persist();
        origs = p.b->_uncommitted();
        suggested = p.call("threshold_merges")["suggested"].get<double>();
    }

    // The board's own groups at `t`: its merge history cut there.
    std::vector<std::set<std::string>> board_at(double t) {
        const auto h = p.b->_merge_history(origs);
        EXPECT_TRUE(h.has_value());
        std::vector<std::set<std::string>> out;
        for (const auto& g : core::cluster_by_threshold(h->history, t)) {
            out.emplace_back();
            for (int i : g) out.back().insert(origs[size_t(i)]);
        }
        return out;
    }

    static std::vector<Ids> lists(const json& payload) { return board_names(payload); }

    // Saves the board as the page sends it: each group {name, note, prompt,
    // clips, hand}.
    json save(const json& board, const json& extra = nullptr) {
        return p.call("save_state", json::array({board, nullptr, nullptr, extra}));
    }
    static json board_group(const Ids& ids, const std::string& name = "", bool hand = false,
                            const std::string& note = "") {
        json clips = json::array();
        for (const auto& id : ids) clips.push_back(json{{"id", id}});
        json g = {{"name", name}, {"note", note}, {"prompt", ""}, {"clips", clips}};
        if (hand) g["hand"] = true;
        return g;
    }

    OpenProject p;
    Ids origs;
    std::map<std::string, int> shot_of;
    double suggested = 0;
};

TEST_F(Worked, TheThresholdStaysWithTheBoardAcrossOpenings) {
    const double t = suggested + 0.02;
    EXPECT_EQ(p.call("recluster", json::array({t}))["threshold"], t);
    auto opened = [&] {
        BackendOptions o;
        o.app_support = p.root.path() / "app";
        o.web_dir = p.root.path() / "web";
        o.temp_dir = p.root.path() / "tmp";
        Backend other(o);
        return other.open_project(p.pid).at("payload");
    };
    EXPECT_EQ(opened()["threshold"], t) << "another run of the application finds it";
    EXPECT_EQ(p.call("current_payload")["threshold"], t);

    // The page saves the board back with the threshold it shows (an undo
    // takes it back to the one before); left out, it stays; null: unknown.
    const json board = json::array({board_group(origs)});
    save(board, json{{"threshold", 0.25}});
    EXPECT_EQ(opened()["threshold"], 0.25);
    save(board);
    save(board, json::object());
    EXPECT_EQ(opened()["threshold"], 0.25);
    save(board, json{{"threshold", nullptr}});
    EXPECT_FALSE(opened().contains("threshold"));
    EXPECT_FALSE(p.call("current_payload").contains("threshold"));
    for (const json& bad : {json("0.3"), json(1.5), json(-3)})
        EXPECT_THROW(p.call("save_state", json::array({board, nullptr, nullptr, json{{"threshold", bad}}})), std::exception)
            << bad;
    EXPECT_FALSE(opened().contains("threshold")) << "a refused save changes nothing";
}

TEST_F(Worked, KeepingHandWorkRegroupsOnlyTheOtherClips) {
    const double t = suggested;
    const std::vector<Ids> auto_board = lists(p.call("recluster", json::array({t})));
    ASSERT_GE(auto_board.size(), 6u);
    // By hand: a clip of the first group moved into the second (now the
    // user's), a new group of two clips of the third, and an empty group.
    Ids first = auto_board[0], second = auto_board[1], third = auto_board[2];
    const std::string moved = first.back();
    first.pop_back();
    second.push_back(moved);
    const Ids made = {third[0], third[1]};
    third.erase(third.begin(), third.begin() + 2);
    json board = json::array({board_group(first, "甲"), board_group(second, "乙", true), board_group(third),
                              board_group(made, "丙", true), board_group({}, "待定", true)});
    for (size_t i = 3; i < auto_board.size(); ++i) board.push_back(board_group(auto_board[i]));
    save(board);
    EXPECT_TRUE(p.call("current_payload")["groups"][1]["hand"].get<bool>());

    for (double at : {t - 0.15, t + 0.1}) {
        SCOPED_TRACE(at);
        const json before = p.b->groups;
        const json preview = p.call("regroup_preview", json::array({at}));
        EXPECT_EQ(p.b->groups, before) << "a preview changes nothing";
        const json r = p.call("recluster", json::array({at, true}));
        const auto got = lists(r);
        EXPECT_EQ(json(got), preview["keep"]["groups"]) << "the preview told what came";
        EXPECT_EQ(r["kept"], 3);
        // The groups the user made come first, as they were.
        EXPECT_EQ(got[0], second);
        EXPECT_EQ(got[1], made);
        EXPECT_TRUE(got[2].empty());
        for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(r["groups"][i]["hand"].get<bool>());
        EXPECT_EQ(r["groups"][0]["name"], "乙");
        EXPECT_EQ(r["groups"][2]["name"], "待定");
        // The others are the board's own cut with those clips left out.
        std::set<std::string> held(second.begin(), second.end());
        held.insert(made.begin(), made.end());
        std::set<std::set<std::string>> expect;
        for (auto g : board_at(at)) {
            std::erase_if(g, [&](const std::string& o) { return held.count(o) > 0; });
            if (!g.empty()) expect.insert(g);
        }
        std::set<std::set<std::string>> rest;
        for (size_t i = 3; i < got.size(); ++i) {
            rest.insert(std::set<std::string>(got[i].begin(), got[i].end()));
            EXPECT_FALSE(r["groups"][i].contains("hand"));
        }
        EXPECT_EQ(rest, expect);
        save(board);  // back to the board worked on
    }

    // Re-grouping everything puts the moved clip back with its takes and
    // marks no group as the user's.
    const json preview = p.call("regroup_preview", json::array({t}));
    const json r = p.call("recluster", json::array({t}));
    EXPECT_EQ(json(lists(r)), preview["all"]["groups"]);
    EXPECT_EQ(r["kept"], 0);
    std::set<std::set<std::string>> got;
    for (const auto& g : lists(r)) got.insert(std::set<std::string>(g.begin(), g.end()));
    const auto cut = board_at(t);
    EXPECT_EQ(got, std::set<std::set<std::string>>(cut.begin(), cut.end()));
    for (const auto& g : r["groups"]) EXPECT_FALSE(g.contains("hand"));
}

TEST_F(Worked, NamesThatCannotBeCarriedOverAreToldAndTheirNotesKept) {
    const std::vector<Ids> shots = lists(p.call("recluster", json::array({suggested})));
    json board = json::array();
    for (size_t i = 0; i < shots.size(); ++i)
        board.push_back(board_group(shots[i], "镜头" + std::to_string(i), false, "备注" + std::to_string(i)));
    board.push_back(board_group({}, "空的"));
    save(board);

    // Low enough to give four groups (the families): names cannot all stay.
    std::vector<double> merges = p.call("threshold_merges")["merges"].get<std::vector<double>>();
    std::sort(merges.rbegin(), merges.rend());
    const double low = merges[origs.size() - 5];
    const json preview = p.call("regroup_preview", json::array({low}));
    const json r = p.call("recluster", json::array({low}));
    EXPECT_EQ(r["dropped"], preview["all"]["dropped"]);
    ASSERT_LT(r["groups"].size(), shots.size());
    std::set<std::string> names_now;
    for (const auto& g : r["groups"])
        if (!g["name"].get<std::string>().empty()) names_now.insert(g["name"]);
    std::set<std::string> told;
    for (const auto& d : r["dropped"]) {
        told.insert(d["name"].get<std::string>());
        if (d["name"] == "空的") {
            EXPECT_EQ(d["from"], shots.size()) << "its place on the board";
            EXPECT_TRUE(d["into"].is_null()) << "no clip of it is on the board";
            continue;
        }
        EXPECT_EQ("镜头" + std::to_string(d["from"].get<size_t>()), d["name"]);
        // Its note went with most of its clips.
        const json& into = r["groups"][d["into"].get<size_t>()];
        EXPECT_NE(into["note"].get<std::string>().find(d["note"].get<std::string>()), std::string::npos) << into.dump();
        EXPECT_FALSE(names_now.count(d["name"]));
    }
    // Every name is on the board or told.
    for (size_t i = 0; i < shots.size(); ++i) {
        const std::string name = "镜头" + std::to_string(i);
        EXPECT_TRUE(names_now.count(name) + told.count(name) == 1) << name;
    }
    EXPECT_TRUE(told.count("空的"));
    EXPECT_EQ(told.size() + names_now.size(), shots.size() + 1);
}

TEST_F(Worked, ASplitNeverJoinsWhatTheBoardKeepsApart) {
    const double t = suggested;
    p.call("recluster", json::array({t}));
    // Groups put together by hand: clips of several shots and families.
    std::mt19937 gen(5);
    size_t joined = 0;
    for (int round = 0; round < 300; ++round) {
        Ids group = origs;
        std::shuffle(group.begin(), group.end(), gen);
        group.resize(4 + size_t(round % 9));
        const json r = p.call("split_group", json::array({group, t}));
        ASSERT_FALSE(r.contains("error")) << r.dump();
        const auto cut = board_at(r["threshold"].get<double>());
        size_t n = 0;
        for (const auto& part : r["parts"]) {
            n += part.size();
            const auto home = std::find_if(cut.begin(), cut.end(),
                                           [&](const auto& c) { return c.count(part[0].get<std::string>()); });
            for (const auto& o : part)
                if (!home->count(o.get<std::string>())) ++joined;
        }
        EXPECT_EQ(n, group.size());
    }
    EXPECT_EQ(joined, 0u) << "clips a split put with clips the board keeps apart";
}

TEST_F(Worked, GroupsMostAlikeToTheClipsComeFirst) {
    const std::vector<Ids> board = lists(p.call("recluster", json::array({suggested})));
    json groups = json::array();
    for (const auto& g : board) groups.push_back(g);
    for (const std::string& chosen : {origs[0], origs[17], origs[40]}) {
        SCOPED_TRACE(chosen);
        const json r = p.call("group_affinity", json::array({json::array({chosen}), groups}));
        ASSERT_EQ(r["scores"].size(), board.size());
        // Each score is the mean of the similarities the compare view shows.
        size_t best = 0;
        for (size_t g = 0; g < board.size(); ++g) {
            double sum = 0;
            size_t n = 0;
            for (const auto& o : board[g])
                if (o != chosen) {
                    sum += p.call("clip_similarity", json::array({chosen, o}))["similarity"].get<double>();
                    ++n;
                }
            EXPECT_NEAR(r["scores"][g].get<double>(), sum / double(n), 1e-9);
            if (r["scores"][g].get<double>() > r["scores"][best].get<double>()) best = g;
        }
        // The group of its own shot's takes.
        for (const auto& o : board[best])
            if (o != chosen) {
                EXPECT_EQ(shot_of[o], shot_of[chosen]) << o;
            }
    }
    // Unknown clips and empty groups have no score.
    const json none = p.call("group_affinity", json::array({json::array({"gone.mp4"}), json::array({board[0], json::array()})}));
    EXPECT_EQ(none["scores"], json::array({nullptr, nullptr}));
}

}  // namespace
}  // namespace ostrel::wstest
