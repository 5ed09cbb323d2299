// Complete-linkage grouping: the worked example, cuts, suggestions, ties,
// NaN, and the fast agglomeration against the reference on many matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/grouping.hpp"

using namespace ostrel::core;

namespace {

// The size comes from the number of rows alone, so each row must have exactly that many values: a
// shorter one leaves cells unset and a longer one writes out of range.
SimMatrix matrix(std::initializer_list<std::initializer_list<double>> rows) {
    SimMatrix m(long(rows.size()), long(rows.size()));
    long i = 0;
    for (auto& r : rows) {
        long j = 0;
        for (double v : r) m(i, j++) = v;
        ++i;
    }
    return m;
}

const SimMatrix FIVE = matrix({{1, 0.85, 0.95, 0.1, 0.2},
                               {0.85, 1, 0.8, 0.3, 0.25},
                               {0.95, 0.8, 1, 0.15, 0.1},
                               {0.1, 0.3, 0.15, 1, 0.9},
                               {0.2, 0.25, 0.1, 0.9, 1}});

// A history with the given merge values (always the first two places).
MergeHistory history_of(const std::vector<double>& values) {
    // Places 0 and 1 exist at every step, as each merge leaves one group fewer: k values need k +
    // 1 starting items. The suggestion tests use only the values, so the places need not mean
    // anything.
    std::vector<MergeHistory::Merge> m;
    for (double v : values) m.push_back({0, 1, v});
    return MergeHistory(int(values.size()) + 1, m);
}

// The ASSERTs return from this helper only, so a caller carries on after a mismatch; the text in
// `what` tells which matrix it was.
void expect_same(const MergeHistory& fast, const MergeHistory& ref, const std::string& what) {
    ASSERT_EQ(fast.n(), ref.n()) << what;
    ASSERT_EQ(fast.merges().size(), ref.merges().size()) << what;
    for (size_t t = 0; t < ref.merges().size(); ++t) {
        const auto& a = fast.merges()[t];
        const auto& b = ref.merges()[t];
        // Places are compared as well as values, because with ties two different merge orders can
        // give the same list of values.
        ASSERT_EQ(a.place_i, b.place_i) << what << " step " << t + 1;
        ASSERT_EQ(a.place_j, b.place_j) << what << " step " << t + 1;
        // NaN never equals itself, so a pair of NaN values needs its own test. Other values must
        // match exactly, without tolerance.
        ASSERT_TRUE(a.value == b.value || (std::isnan(a.value) && std::isnan(b.value)))
            << what << " step " << t + 1 << ": " << a.value << " vs " << b.value;
    }
}

}  // namespace

TEST(Grouping, WorkedExampleHistory) {
    // Entry t is the state after t merges, so five clips give five states. Members keep the order
    // of joining, which is why clip 1 comes after 2 in {0, 2, 1}.
    const std::vector<Partition> partitions = {
        {{0}, {1}, {2}, {3}, {4}}, {{0, 2}, {1}, {3}, {4}}, {{0, 2}, {1}, {3, 4}}, {{0, 2, 1}, {3, 4}}, {{0, 2, 1, 3, 4}}};
    const std::vector<double> values = {0.95, 0.9, 0.8, 0.1};
    for (const MergeHistory& h : {_agglomerate(FIVE), _agglomerate_reference(FIVE)}) {
        ASSERT_EQ(h.steps(), 5);
        EXPECT_EQ(h.merge_values(), values);
        for (int t = 0; t < 5; ++t) EXPECT_EQ(h.partition(t), partitions[size_t(t)]) << "step " << t;
    }
}

TEST(Grouping, WorkedExampleCutsSuggestionAndDiagnostics) {
    // A merge at exactly the threshold is taken, so 0.95 already joins 0 and 2. Cuts list larger
    // groups first: at 0.9 the pair {3, 4} comes before {1}, while the history keeps {1} in front.
    const std::vector<std::pair<double, Partition>> cuts = {
        {0.96, {{0}, {1}, {2}, {3}, {4}}}, {0.95, {{0, 2}, {1}, {3}, {4}}}, {0.9, {{0, 2}, {3, 4}, {1}}},
        {0.8, {{0, 2, 1}, {3, 4}}},        {0.45, {{0, 2, 1}, {3, 4}}},     {0.1, {{0, 2, 1, 3, 4}}},
        {-5, {{0, 2, 1, 3, 4}}},
    };
    for (const auto& [t, expected] : cuts) EXPECT_EQ(cluster_by_threshold(FIVE, t), expected) << t;

    const auto s = suggest_threshold(FIVE);
    ASSERT_TRUE(s);
    // The widest drop between merge values is from 0.8 to 0.1, and the suggestion is its midpoint.
    EXPECT_DOUBLE_EQ(*s, 0.45);

    const auto [inner, cross] = group_diagnostics(FIVE, {{0, 2, 1}, {3, 4}});
    // The inner figure is the lowest similarity inside a group: 0.8 between clips 1 and 2, and 0.9
    // for the pair.
    EXPECT_EQ(inner, (std::vector<std::optional<double>>{0.8, 0.9}));
    // The highest similarity between clips of different groups, here 1 and 3.
    EXPECT_EQ(cross, 0.3);
}

TEST(Grouping, SuggestionFromMergeValues) {
    // The first three lists use binary fractions, so equal gaps are equal exactly and not only
    // after rounding. In the first, the widest gap of all, 0.375 to 0.0625, would suggest 0.21875;
    // the expected 0.625 is the middle of 0.75 and 0.5.
    const std::vector<std::pair<std::vector<double>, double>> cases = {
        {{0.875, 0.75, 0.5, 0.375, 0.0625}, 0.625},  // no wide gap: the widest one in the zone
        {{0.875, 0.75, 0.625}, 0.8125},              // equal gaps: the first wins, twice
        {{0.375, 0.25, 0.125}, 0.3125},              // nothing in the zone: the first gap stays
        {{0.95, 0.9, 0.8, 0.1}, 0.45},               // a wide gap is taken as it is
        {{0.9, 0.2}, 0.55},
    };
    for (const auto& [values, expected] : cases) {
        const auto s = suggest_threshold(history_of(values));
        ASSERT_TRUE(s);
        EXPECT_DOUBLE_EQ(*s, expected);
    }
    // One merge value has no neighbour to form a gap with, so there is nothing to suggest.
    EXPECT_FALSE(suggest_threshold(history_of({0.5})));
    EXPECT_FALSE(suggest_threshold(history_of({})));
}

// The cut within a window: the widest gap that meets it, cut at its middle
// kept in the window; copies' merges at 1 are no gap; none below the window.
TEST(Grouping, SuggestionWithinAWindow) {
    struct Case {
        std::vector<double> values;
        std::optional<double> cut;
    };
    const std::vector<Case> cases = {
        {{0.9, 0.85, 0.3, 0.1}, 0.575},       // the gap from 0.85 to 0.3
        {{0.9, 0.45, 0.2}, 0.6},              // widest gap above the window: cut at its top
        {{0.8, 0.7}, 0.4},                    // every clip alike: the gap below the last merge
        {{1.0, 0.9, 0.2}, 0.55},              // a copy's merge is no gap
        {{0.35, 0.2}, std::nullopt},          // nothing reaches the window
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto s = suggest_in_window(history_of(c.values), 0.4, 0.6);
        ASSERT_EQ(s.has_value(), c.cut.has_value()) << ::testing::PrintToString(c.values);
        if (s) {
            EXPECT_NEAR(*s, *c.cut, 1e-12) << ::testing::PrintToString(c.values);
        }
    }
}

TEST(Grouping, EmptyAndTinyMatrices) {
    const SimMatrix empty(0, 0);
    for (const MergeHistory& h : {_agglomerate(empty), _agglomerate_reference(empty)}) {
        // The starting state counts as a step, so even a history without merges has one.
        EXPECT_EQ(h.steps(), 1);
        EXPECT_TRUE(h.partition(0).empty());
    }
    EXPECT_TRUE(cluster_by_threshold(empty, 0.5).empty());
    EXPECT_FALSE(suggest_threshold(empty));

    const SimMatrix one = SimMatrix::Constant(1, 1, 1.0);
    EXPECT_EQ(_agglomerate(one).steps(), 1);
    EXPECT_EQ(cluster_by_threshold(one, 0.5), (Partition{{0}}));
    EXPECT_FALSE(suggest_threshold(one));
    // Two clips make a single merge, and therefore no gap.
    EXPECT_FALSE(suggest_threshold(matrix({{1, 0.2}, {0.2, 1}})));
    EXPECT_EQ(cluster_by_threshold(matrix({{1, 0.2}, {0.2, 1}}), 0.2), (Partition{{0, 1}}));  // equal is taken
}

TEST(Grouping, TiesMergeInSearchOrder) {
    // Both pairs tie at 0.9. The pair (0, 1) is met first in the search and must merge first in
    // both versions, or their histories could not be compared step by step.
    const SimMatrix m = matrix({{1, 0.9, 0.1, 0.1}, {0.9, 1, 0.1, 0.1}, {0.1, 0.1, 1, 0.9}, {0.1, 0.1, 0.9, 1}});
    for (const MergeHistory& h : {_agglomerate(m), _agglomerate_reference(m)}) {
        EXPECT_EQ(h.partition(1), (Partition{{0, 1}, {2}, {3}}));
        EXPECT_EQ(h.partition(2), (Partition{{0, 1}, {2, 3}}));
        EXPECT_EQ(h.merge_values(), (std::vector<double>{0.9, 0.9, 0.1}));
    }
    // A later-placed group joins after the earlier one, whatever the sizes.
    const SimMatrix j = matrix({{1, 0.1, 0.1}, {0.1, 1, 0.8}, {0.1, 0.8, 1}});
    // Clips 1 and 2 merge first at 0.8. Clip 0 stands at an earlier place, so the pair is appended
    // to it although the pair is larger.
    EXPECT_EQ(_agglomerate(j).partition(2), (Partition{{0, 1, 2}}));
}

TEST(Grouping, NanCountsAsLowest) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Clip 1 has NaN against all others. Clips 0 and 2 merge at 0.7, clip 3 joins at the lower of
    // 0.2 and 0.6, and clip 1 can only come last.
    const SimMatrix m = matrix({{1, nan, 0.7, 0.2}, {nan, 1, nan, nan}, {0.7, nan, 1, 0.6}, {0.2, nan, 0.6, 1}});
    for (const MergeHistory& h : {_agglomerate(m), _agglomerate_reference(m)}) {
        const auto v = h.merge_values();
        EXPECT_EQ(v[0], 0.7);
        EXPECT_EQ(v[1], 0.2);
        // merge_values gives minus infinity for a NaN merge, so the list stays comparable with
        // ordinary < and >.
        EXPECT_EQ(v[2], -std::numeric_limits<double>::infinity());
        EXPECT_EQ(h.partition(3), (Partition{{0, 2, 3, 1}}));
    }
    EXPECT_EQ(cluster_by_threshold(m, 0.5), (Partition{{0, 2}, {1}, {3}}));
    // Counting the drop from 0.2 to minus infinity would make it the widest gap and give no usable
    // midpoint; only 0.7 to 0.2 is considered.
    EXPECT_EQ(suggest_threshold(m), (0.7 + 0.2) / 2);  // the gap down to NaN is not a cut

    // Nothing but NaN: still one merge per step, first pairs first.
    const SimMatrix all = SimMatrix::Constant(4, 4, nan);
    const MergeHistory h = _agglomerate(all);
    EXPECT_EQ(h.partition(3), (Partition{{0, 1, 2, 3}}));
    expect_same(h, _agglomerate_reference(all), "all NaN");
    EXPECT_FALSE(suggest_threshold(all));
    // A NaN merge passes no finite threshold, so every clip stays alone.
    EXPECT_EQ(cluster_by_threshold(all, 0.0), (Partition{{0}, {1}, {2}, {3}}));
}

TEST(Grouping, FastEqualsReferenceOnRandomMatrices) {
    // The fixed seed repeats the same matrices on each run with the same library, so a failure can
    // be reproduced from its size and repetition.
    std::mt19937 gen(12345);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A few distinct values force many ties, where the search order decides the result. Listing
    // nan twice among eight values makes it a quarter of the draws.
    const std::vector<std::vector<double>> value_sets = {
        {0.0, 0.5, 1.0},                    // almost everything ties
        {0.1, 0.3, 0.5, 0.7, 0.9},
        {0.2, 0.4, 0.6, nan},               // with NaN
        {-0.2, 0.0, 0.25, 0.5, 0.75, 1.0, nan, nan},
    };
    int cases = 0;
    for (const auto& values : value_sets)
        for (int n : {2, 3, 4, 5, 7, 10, 16, 25, 40, 60, 100}) {
            for (int rep = 0; rep < 12; ++rep) {
                std::uniform_int_distribution<size_t> pick(0, values.size() - 1);
                SimMatrix m(n, n);
                for (int i = 0; i < n; ++i) {
                    m(i, i) = 1.0;
                    // Each draw is written to both halves, since a similarity matrix must be
                    // symmetric.
                    for (int j = 0; j < i; ++j) m(i, j) = m(j, i) = values[pick(gen)];
                }
                const std::string what = "n=" + std::to_string(n) + " rep " + std::to_string(rep);
                const MergeHistory fast = _agglomerate(m), ref = _agglomerate_reference(m);
                expect_same(fast, ref, what);
                // The start, a middle state and the final single group; n - 1 is the last valid
                // step.
                for (int t : {0, n / 2, n - 1}) ASSERT_EQ(fast.partition(t), ref.partition(t)) << what;
                ++cases;
            }
        }
    // Continuous values (almost no ties) at a larger size.
    std::uniform_real_distribution<double> u(-0.3, 1.0);
    for (int rep = 0; rep < 3; ++rep) {
        const int n = 150;
        SimMatrix m(n, n);
        for (int i = 0; i < n; ++i) {
            m(i, i) = 1.0;
            for (int j = 0; j < i; ++j) m(i, j) = m(j, i) = u(gen);
        }
        expect_same(_agglomerate(m), _agglomerate_reference(m), "continuous");
        ++cases;
    }
    // Long rows (searched in blocks) and many squeezes of the table.
    for (const auto& values : value_sets) {
        // Larger than the other sizes, but with the tying value sets again, which the continuous
        // matrices above do not cover.
        const int n = 333;
        std::uniform_int_distribution<size_t> pick(0, values.size() - 1);
        SimMatrix m(n, n);
        for (int i = 0; i < n; ++i) {
            m(i, i) = 1.0;
            for (int j = 0; j < i; ++j) m(i, j) = m(j, i) = values[pick(gen)];
        }
        expect_same(_agglomerate(m), _agglomerate_reference(m), "n=333");
        ++cases;
    }
    // Guards against a loop that quietly runs less than intended: 528 small matrices, 3 continuous
    // and 4 large ones make 535.
    EXPECT_EQ(cases, 4 * 11 * 12 + 3 + 4);
}

TEST(Grouping, CutsAreCompleteLinkage) {
    // Every two members of a cut group are at least as similar as the
    // threshold; the gap rule never reads the matrix itself.
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const int n = 80;
    SimMatrix m(n, n);
    for (int i = 0; i < n; ++i) {
        m(i, i) = 1.0;
        for (int j = 0; j < i; ++j) m(i, j) = m(j, i) = u(gen);
    }
    for (double t : {0.3, 0.6, 0.9}) {
        const Partition groups = cluster_by_threshold(m, t);
        // Counts how often each clip appears; the check after the loops wants exactly one, so no
        // clip is lost or put in two groups.
        std::vector<int> seen(n, 0);
        for (size_t g = 0; g < groups.size(); ++g) {
            if (g > 0) {
                // Groups come in order of falling size, and equal sizes are allowed.
                EXPECT_GE(groups[g - 1].size(), groups[g].size());
            }
            for (int a : groups[g]) {
                ++seen[size_t(a)];
                // Includes a clip against itself, which passes because the diagonal is 1.
                for (int b : groups[g]) EXPECT_GE(m(a, b), t);
            }
        }
        for (int c : seen) EXPECT_EQ(c, 1);
    }
}

TEST(Grouping, DiagnosticsEdgeCases) {
    // With a single group no pair crosses between groups, so the second figure is absent; the
    // first is the lowest value of the whole matrix.
    auto [inner1, cross1] = group_diagnostics(FIVE, {{0, 1, 2, 3, 4}});
    EXPECT_EQ(inner1, (std::vector<std::optional<double>>{0.1}));
    EXPECT_FALSE(cross1);
    auto [inner0, cross0] = group_diagnostics(FIVE, {});
    EXPECT_TRUE(inner0.empty());
    EXPECT_FALSE(cross0);
    // A group of one or none has no pair and so no inner figure. Clips 1 and 3 are in no group and
    // are ignored: the best cross value is 0.2 between 4 and 0, not the 0.9 between 4 and 3.
    auto [inner2, cross2] = group_diagnostics(FIVE, {{4}, {0, 2}, {}});
    EXPECT_EQ(inner2, (std::vector<std::optional<double>>{std::nullopt, 0.95, std::nullopt}));
    EXPECT_EQ(cross2, 0.2);
    // Valid clips are 0 to 4, so index 5 must be refused and not read past the matrix.
    EXPECT_THROW(group_diagnostics(FIVE, {{0, 5}}), std::out_of_range);
}
