// The board's tools on real clips: splitting a group at a stricter
// threshold, and finding copies (content hash) and near-identical pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "open_project_fixture.hpp"

namespace ostrel::wstest {
namespace {

std::set<std::set<std::string>> as_sets(const json& parts) {
    std::set<std::set<std::string>> out;
    for (const auto& p : parts) out.insert(p.get<std::set<std::string>>());
    return out;
}

TEST(BoardTools, SplitPartsTwoShotsThatWereGroupedTogether) {
    OpenProject p;
    test::ClipOptions bars, smpte;
    bars.source = "testsrc2";
    smpte.source = "smptebars";
    test::make_clip(p.src / "a1.mp4", 2.0, bars);
    test::make_clip(p.src / "a2.mp4", 2.5, bars);
    test::make_clip(p.src / "b1.mp4", 2.0, smpte);
    ASSERT_FALSE(p.call("analyze").contains("error"));

    // Whatever the board's threshold, the parts are stricter and never lose a
    // clip; also when the clips' own cut would lie below the board's (a
    // group put together by hand on a strict board).
    for (double board_threshold : {-1.0, 0.0, 0.5, 0.99}) {
        SCOPED_TRACE(board_threshold);
        const json r = p.call("split_group", {json::array({"a1.mp4", "a2.mp4", "b1.mp4", "gone.mp4"}), board_threshold});
        ASSERT_FALSE(r.contains("error")) << r.dump();
        EXPECT_GT(r["threshold"].get<double>(), board_threshold);
        const auto parts = as_sets(r["parts"]);
        EXPECT_GE(parts.size(), 2u);
        for (const auto& part : parts)
            EXPECT_FALSE(part.count("b1.mp4") && part.count("a1.mp4")) << "the two shots are parted: " << r["parts"].dump();
        size_t n = 0;
        for (const auto& s : parts) n += s.size();
        EXPECT_EQ(n, 3u);
    }
    // One clip has nothing to split.
    EXPECT_EQ(p.call("split_group", {json::array({"a1.mp4"}), 0.5})["parts"].size(), 1u);
}

// A clip moved by hand next to a take it resembles, away from the take it
// resembles most: fingerprints put in directly (8 values wide), so the
// similarities are known.
TEST(BoardTools, ASplitPartsAMovedClipFromWhatTheBoardKeepsItApartFrom) {
    OpenProject p;
    auto put = [&](const std::string& orig, std::vector<std::pair<int, float>> parts) {
        Fingerprint f = Fingerprint::Zero(3, 8);
        for (int r = 0; r < 3; ++r)
            for (auto [d, v] : parts) f(r, d) = v;
        p.b->fp[orig] = f;
        p.b->meta[orig] = json{{"sig", ""},   {"rel", orig},  {"committed", false}, {"isNew", false},
                               {"tag", ""},   {"prompt", ""}, {"frame", 0},         {"seconds", 3},
                               {"cols", 1},   {"aspect", 0.5625}};
    };
    put("x.mp4", {{0, 1.f}});
    put("z.mp4", {{0, 1.f}, {2, -0.3f}});  // x's closest
    put("y.mp4", {{0, 1.f}, {2, 0.6f}});   // alike to x, not to z
    put("u.mp4", {{5, 1.f}});
    put("v.mp4", {{5, 1.f}, {6, 0.1f}});
    put("w1.mp4", {{3, 1.f}});
    put("w2.mp4", {{3, 1.f}, {4, 0.2f}});
    const double t = 0.7;
    const auto sim = p.b->_sim({"x.mp4", "y.mp4", "z.mp4"});
    ASSERT_TRUE(sim.has_value());
    ASSERT_GT((*sim)(0, 2), (*sim)(0, 1));
    ASSERT_GT((*sim)(0, 1), t);
    ASSERT_LT((*sim)(1, 2), t);
    // On the board x goes with z, and y is alone.
    const json board = p.call("recluster", json::array({t}));
    EXPECT_EQ(as_sets(json(board_names(board))),
              (std::set<std::set<std::string>>{{"x.mp4", "z.mp4"}, {"y.mp4"}, {"u.mp4", "v.mp4"}, {"w1.mp4", "w2.mp4"}}));
    // y moved by hand next to x, and the group of u and v with them: a split
    // parts y from x again, as the board does.
    const json r = p.call("split_group", json::array({json::array({"x.mp4", "y.mp4", "u.mp4", "v.mp4"}), t}));
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(as_sets(r["parts"]), (std::set<std::set<std::string>>{{"x.mp4"}, {"y.mp4"}, {"u.mp4", "v.mp4"}}));
    // A page that names a looser threshold (one that lost the board's) still
    // splits above the board's own.
    const json loose = p.call("split_group", json::array({json::array({"x.mp4", "y.mp4", "u.mp4", "v.mp4"}), -1.0}));
    EXPECT_GT(loose["threshold"].get<double>(), t);
    EXPECT_EQ(as_sets(loose["parts"]), as_sets(r["parts"]));
}

TEST(BoardTools, CopiesShareAContentHashAndNearPairsAreListed) {
    OpenProject p;
    test::ClipOptions bars;
    bars.source = "testsrc2";
    test::make_clip(p.src / "a1.mp4", 2.0, bars);
    fs::copy_file(p.src / "a1.mp4", p.src / "a1 copy.mp4");
    test::ClipOptions other;
    other.source = "mandelbrot";
    test::make_clip(p.src / "c1.mp4", 2.0, other);
    ASSERT_FALSE(p.call("analyze").contains("error"));

    EXPECT_EQ(p.b->meta["a1.mp4"]["hash"], p.b->meta["a1 copy.mp4"]["hash"]);
    EXPECT_NE(p.b->meta["a1.mp4"]["hash"], p.b->meta["c1.mp4"]["hash"]);
    EXPECT_EQ(p.b->meta["c1.mp4"]["hash"].get<std::string>().size(), 64u);

    // A record from before hashes were kept gets its hash when asked.
    p.b->meta["c1.mp4"].erase("hash");
    const json d = p.call("duplicates", {0.98});
    ASSERT_FALSE(d.contains("error")) << d.dump();
    EXPECT_EQ(as_sets(d["same"]), (std::set<std::set<std::string>>{{"a1.mp4", "a1 copy.mp4"}}));
    EXPECT_TRUE(d["near"].empty()) << "the same content is not listed again as near: " << d.dump();
    EXPECT_TRUE(p.b->meta["c1.mp4"].contains("hash"));
    // With a lower bar the two looks count as near; the similarity is told.
    const json s = p.call("clip_similarity", {"a1.mp4", "c1.mp4"});
    ASSERT_TRUE(s["similarity"].is_number()) << s.dump();
    const json low = p.call("duplicates", {s["similarity"].get<double>() - 1e-9});
    EXPECT_EQ(low["near"].size(), 2u) << low.dump();
}

}  // namespace
}  // namespace ostrel::wstest
