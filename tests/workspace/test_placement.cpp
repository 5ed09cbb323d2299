// Placement of new clips and re-grouping from the kept merge history, on
// fingerprints and records put in directly, so the similarities are known
// exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "core/features/extractor.hpp"
#include "core/fileio.hpp"
#include "core/grouping.hpp"
#include "webgui/workspace/util.hpp"
#include "open_project_fixture.hpp"

namespace ostrel::wstest {
namespace {

// Placement with fingerprints and records put in directly, so the
// similarities are known exactly.
class BestGroup : public ::testing::Test {
protected:
    // A fingerprint whose three rows all point along `dir` (plus a little
    // of `other`), 8 values wide.
    static Fingerprint fingerprint(int dir, int other, float mix) {
        Fingerprint f = Fingerprint::Zero(3, 8);
        for (int r = 0; r < 3; ++r) {
            f(r, dir) = 1.0f;
            f(r, other) += mix;
        }
        return f;
    }
    void put(const std::string& orig, const Fingerprint& f) {
        p.b->fp[orig] = f;
        p.b->meta[orig] = json{{"sig", ""},     {"rel", orig}, {"committed", false}, {"isNew", false},
                               {"tag", ""},     {"prompt", ""}, {"frame", 0},        {"seconds", 3},
                               {"cols", 1},     {"aspect", 0.5625}};
    }
    static json group(std::vector<std::string> origs) {
        return json{{"name", ""}, {"note", ""}, {"prompt", ""}, {"origs", origs}};
    }
    OpenProject p;
};

TEST_F(BestGroup, EqualScoresGoToTheEarlierGroup) {
    put("x.mp4", fingerprint(0, 1, 0.5f));
    put("y.mp4", fingerprint(0, 1, 0.5f));  // the same as x
    put("c.mp4", fingerprint(0, 2, 0.3f));
    const json groups = json::array({group({}), group({"x.mp4"}), group({"y.mp4"})});
    EXPECT_EQ(p.b->_best_group("c.mp4", groups, -1.0), std::optional<size_t>(1));
}

TEST_F(BestGroup, AScoreExactlyAtTheThresholdIsPlaced) {
    put("x.mp4", fingerprint(0, 1, 0.5f));
    put("far.mp4", fingerprint(4, 5, 0.1f));
    put("c.mp4", fingerprint(0, 2, 0.3f));
    const json groups = json::array({group({"far.mp4"}), group({"x.mp4"})});
    const auto sim = p.b->_sim({"far.mp4", "x.mp4", "c.mp4"});
    ASSERT_TRUE(sim.has_value());
    const double at = (*sim)(2, 1);
    ASSERT_GT(at, (*sim)(2, 0));
    EXPECT_EQ(p.b->_best_group("c.mp4", groups, at), std::optional<size_t>(1));
    EXPECT_EQ(p.b->_best_group("c.mp4", groups, std::nextafter(at, 2.0)), std::nullopt);
}

TEST_F(BestGroup, NoChoiceWithoutEveryFingerprint) {
    put("x.mp4", fingerprint(0, 1, 0.5f));
    put("c.mp4", fingerprint(0, 1, 0.5f));
    // "ghost.mp4" is listed without a record or fingerprint.
    const json groups = json::array({group({"x.mp4"}), group({"ghost.mp4"})});
    EXPECT_EQ(p.b->_best_group("c.mp4", groups, -1.0), std::nullopt);
    EXPECT_EQ(p.b->_best_group("nobody.mp4", json::array({group({"x.mp4"})}), -1.0), std::nullopt);
}


TEST_F(BestGroup, NewClipsArePlacedAsOneAtATimeWould) {
    // Two shots on the board; new takes of them, and of a third shot whose
    // first take starts a group that the later ones join.
    put("a1.mp4", fingerprint(0, 1, 0.2f));
    put("a2.mp4", fingerprint(0, 2, 0.3f));
    put("b1.mp4", fingerprint(3, 4, 0.2f));
    const std::vector<std::string> added{"c1.mp4", "a3.mp4", "c2.mp4", "b2.mp4", "c3.mp4", "lone.mp4"};
    put("c1.mp4", fingerprint(5, 6, 0.1f));
    put("a3.mp4", fingerprint(0, 1, 0.5f));
    put("c2.mp4", fingerprint(5, 6, 0.4f));
    put("b2.mp4", fingerprint(3, 1, 0.3f));
    put("c3.mp4", fingerprint(5, 0, 0.2f));
    put("lone.mp4", fingerprint(7, 2, 0.9f));
    const json board = json::array({group({"a1.mp4", "a2.mp4"}), group({}), group({"b1.mp4"})});
    for (const double threshold : {-1.0, 0.5, 0.8, 2.0}) {
        SCOPED_TRACE(threshold);
        json one = board;
        for (const auto& orig : added) {
            if (const auto choice = p.b->_best_group(orig, one, threshold))
                one[*choice]["origs"].push_back(orig);
            else
                one.push_back(group({orig}));
        }
        p.b->groups = board;
        p.b->_place_new(added, threshold);
        EXPECT_EQ(p.b->groups, one);
    }
    // With a listed clip that cannot be compared, each new clip gets a group
    // of its own, as one at a time; on an empty board too.
    p.b->groups = json::array({group({"a1.mp4", "ghost.mp4"})});
    p.b->_place_new({"a3.mp4", "c1.mp4"}, -1.0);
    EXPECT_EQ(p.b->groups, json::array({group({"a1.mp4", "ghost.mp4"}), group({"a3.mp4"}), group({"c1.mp4"})}));
    p.b->groups = json::array({group({})});
    p.b->_place_new({"a3.mp4", "a1.mp4"}, -1.0);
    EXPECT_EQ(p.b->groups, json::array({group({}), group({"a3.mp4"}), group({"a1.mp4"})}));
}

// Re-grouping from the kept merge history: a project of synthetic clips
// (records and fingerprint files, no videos) in takes of a few shots.
class KeptHistory : public ::testing::Test {
protected:
    void SetUp() override {
        const int dim = core::default_extractor().dim();
        core::write_file_atomic(*p.b->fpdir / ws::FP_VERSION_FILE, core::default_extractor().version());
        std::mt19937 gen(7);
        std::normal_distribution<float> noise(0.f, 1.f);
        Fingerprint base(3, dim);
        json members = json::array();
        for (int i = 0; i < 40; ++i) {
            if (i % 4 == 0)
                for (long k = 0; k < base.size(); ++k) base.data()[k] = noise(gen);
            Fingerprint f(3, dim);
            for (long k = 0; k < f.size(); ++k) f.data()[k] = base.data()[k] + 0.6f * noise(gen);
            std::string orig = "k";
            orig += std::to_string(i);
            orig += ".mp4";
            const std::string sig = ws::md5_hex(orig).substr(0, 16);
            core::write_file_atomic(*p.b->fpdir / (sig + ".npy"), ws::npy_encode(f));
            p.b->meta[orig] = json{{"sig", sig},   {"rel", orig}, {"committed", false}, {"isNew", false},
                                   {"tag", ""},    {"prompt", ""}, {"frame", 6},       {"seconds", 3 + i % 5},
                                   {"cols", 12},   {"aspect", 0.5625}};
            members.push_back(orig);
            origs.push_back(orig);
        }
        p.b->groups = json::array({json{{"name", ""}, {"note", ""}, {"prompt", ""}, {"origs", members}}});
        p.b->_persist();
    }

    // The groups as the straightforward computation gives them: the whole
    // matrix, the reference agglomeration, the cut.
    json expected_groups(double threshold) {
        const auto sim = p.b->_sim(origs);
        EXPECT_TRUE(sim.has_value());
        return p.b->_idx_groups_to_state(core::cluster_by_threshold(core::_agglomerate_reference(*sim), threshold),
                                         origs);
    }

    fs::path history_file() const { return *p.b->proj / "merge_history.bin"; }

    OpenProject p;
    std::vector<std::string> origs;
};

TEST_F(KeptHistory, ReclusterAndPlotEqualTheStraightforwardGrouping) {
    const auto sim = p.b->_sim(origs);
    ASSERT_TRUE(sim.has_value());
    const core::MergeHistory ref = core::_agglomerate_reference(*sim);
    for (double t : {0.6, 0.3, 0.1, -0.2}) {
        const json r = p.call("recluster", json::array({t}));
        EXPECT_EQ(p.b->groups, expected_groups(t)) << t;
        const core::BatchFit& fit = p.b->_board_fit();
        const auto s = core::checked_suggestion(ref, fit.cut_of_all ? fit.cut : std::nullopt);
        EXPECT_EQ(r["suggested"], s ? json(*s) : json(nullptr));
    }
    EXPECT_TRUE(fs::exists(history_file()));

    // A board opened again by another run of the application gets the same
    // plot from the file, and the same groups.
    const json plot = p.call("threshold_merges");
    BackendOptions o;
    o.app_support = p.root.path() / "app";
    o.web_dir = p.root.path() / "web";
    o.temp_dir = p.root.path() / "tmp";
    Backend other(o);
    ASSERT_FALSE(other.open_project(p.pid).contains("error"));
    EXPECT_EQ(call_operation(other, "threshold_merges", json::array()), plot);
    call_operation(other, "recluster", json::array({0.3}));
    EXPECT_EQ(other.groups, expected_groups(0.3));
}

TEST_F(KeptHistory, AChangedClipListOrLengthOrABrokenFileIsComputedAfresh) {
    p.call("recluster", json::array({0.3}));
    ASSERT_TRUE(fs::exists(history_file()));
    const std::vector<std::function<void()>> changes = {
        [&] { p.b->meta[origs[5]]["seconds"] = 40; },                     // another length
        [&] { p.b->meta[origs[0]]["committed"] = true; origs.erase(origs.begin()); },  // one clip less
        [&] { test::write_text(history_file(), "ostrel merge history 1\nbroken"); p.b->history_memo.reset(); },
        [&] { test::write_text(history_file(), ""); p.b->history_memo.reset(); },
    };
    for (size_t c = 0; c < changes.size(); ++c) {
        changes[c]();
        p.call("recluster", json::array({0.3}));
        EXPECT_EQ(p.b->groups, expected_groups(0.3)) << "change " << c;
    }
    // A lost fingerprint file: no comparison, one group per clip, as
    // without a kept history.
    p.b->fp.clear();
    ASSERT_TRUE(fs::remove(*p.b->fpdir / (p.b->meta[origs[3]]["sig"].get<std::string>() + ".npy")));
    p.call("recluster", json::array({0.3}));
    EXPECT_EQ(p.b->groups.size(), origs.size());
}

TEST_F(KeptHistory, EveryViewShowsTheBoardsNumbersAndAScanChangesNoneOfThem) {
    const auto sim = p.b->_sim(origs);
    ASSERT_TRUE(sim.has_value());
    // The compare view's value is the board's, not that of the two clips
    // fitted on their own.
    for (const auto& [i, j] : {std::pair{0, 1}, {0, 5}, {7, 39}, {12, 13}})
        EXPECT_EQ(p.call("clip_similarity", {origs[size_t(i)], origs[size_t(j)]})["similarity"], json((*sim)(i, j)));
    // Splitting cuts the board's numbers of the group's clips.
    const std::vector<std::string> part(origs.begin() + 4, origs.begin() + 12);  // two shots
    const json r = p.call("split_group", {json(part), 0.0});
    core::SimMatrix sub(8, 8);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) sub(i, j) = (*sim)(4 + i, 4 + j);
    json expect = json::array();
    for (const auto& g : core::cluster_by_threshold(core::_agglomerate(sub), r["threshold"].get<double>())) {
        expect.push_back(json::array());
        for (int i : g) expect.back().push_back(part[size_t(i)]);
    }
    EXPECT_EQ(r["parts"], expect);
    EXPECT_EQ(r["parts"].size(), 2u);

    // A scan: a take of the first shot and two takes of a shot the board
    // lacks. The board's own numbers stay as they were.
    const double t = *core::suggest_threshold(*sim);
    p.call("recluster", json::array({t}));
    std::mt19937 gen(3);
    std::normal_distribution<float> noise(0.f, 1.f);
    const Fingerprint first = *p.b->_get_fp(origs[0]);
    Fingerprint fresh_base(first.rows(), first.cols());
    for (long k = 0; k < fresh_base.size(); ++k) fresh_base.data()[k] = noise(gen);
    const std::vector<std::pair<std::string, Fingerprint>> added_fp = {
        {"n0.mp4", first}, {"x1.mp4", fresh_base}, {"x2.mp4", fresh_base}};
    std::vector<std::string> added;
    for (auto [orig, f] : added_fp) {
        for (long k = 0; k < f.size(); ++k) f.data()[k] += 0.3f * noise(gen);
        const std::string sig = ws::md5_hex(orig).substr(0, 16);
        core::write_file_atomic(*p.b->fpdir / (sig + ".npy"), ws::npy_encode(f));
        p.b->meta[orig] = json{{"sig", sig}, {"rel", orig}, {"committed", false}, {"isNew", true},
                               {"tag", ""},  {"prompt", ""}, {"frame", 6},      {"seconds", 3},
                               {"cols", 12}, {"aspect", 0.5625}};
        added.push_back(orig);
    }
    const json board = p.b->groups;
    p.b->_place_new(added, t);
    EXPECT_EQ(*p.b->_sim(origs), *sim);
    // The take of the first shot joined its group, alike to it by the
    // threshold on average in the numbers the compare view shows; the other
    // shot's takes met in a group of their own.
    auto group_of = [&](const std::string& o) {
        for (const auto& g : p.b->groups)
            for (const auto& x : g["origs"])
                if (x == o) return g["origs"];
        return json();
    };
    const json home = group_of("n0.mp4");
    EXPECT_TRUE(std::find(home.begin(), home.end(), json(origs[0])) != home.end()) << home.dump();
    double sum = 0;
    for (const auto& x : home)
        if (x != "n0.mp4") sum += p.call("clip_similarity", {x, "n0.mp4"})["similarity"].get<double>();
    EXPECT_GE(sum / double(home.size() - 1), t);
    EXPECT_EQ(group_of("x1.mp4"), json::array({"x1.mp4", "x2.mp4"}));
    EXPECT_EQ(p.b->groups.size(), board.size() + 1);
}

}  // namespace
}  // namespace ostrel::wstest
