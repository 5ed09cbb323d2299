#pragma once
// Complete-linkage agglomeration, cuts at a threshold, threshold suggestion.
#include <optional>
#include <utility>
#include <vector>

#include "similarity.hpp"

namespace ostrel::core {

inline constexpr double SUGGEST_BIG_GAP = 0.35;
inline constexpr double SUGGEST_SIMILAR_ZONE = 0.45;
// Below this the similarity of the application's grouping no longer means
// "alike": unrelated clips stay under it, takes of one shot rise above it
// (learnt from the training corpora). A threshold is never suggested
// below it, and a batch none of whose clips reach it with another has no
// takes at all.
inline constexpr double ALIKE_LEVEL = 0.4;

using Group = std::vector<int>;
using Partition = std::vector<Group>;

// The record of one agglomeration. Step 0 is n single groups; step t (1..n-1)
// joined the groups at places `place_i` < `place_j` of step t-1's partition at
// similarity value(t). Partitions are rebuilt on demand, so a history of
// 10,000 clips costs O(n) memory rather than n partition copies.
class MergeHistory {
public:
    struct Merge {
        int place_i;  // place of the group that stays (earlier place)
        int place_j;  // place of the group that joins it and is removed
        double value;
    };

    MergeHistory() = default;
    MergeHistory(int n, std::vector<Merge> merges);

    int n() const { return n_; }
    // Number of steps: n for n >= 1, 1 for n == 0.
    int steps() const { return n_ == 0 ? 1 : n_; }
    // Merge value of step t (t >= 1).
    double value(int t) const { return merges_.at(static_cast<size_t>(t - 1)).value; }
    const std::vector<Merge>& merges() const { return merges_; }
    // The partition as it stood after step t (0 <= t < steps()).
    Partition partition(int t) const;
    // Merge values v[0..n-2] in step order.
    std::vector<double> merge_values() const;

private:
    int n_ = 0;
    std::vector<Merge> merges_;
};

// The agglomeration; exact order of merges and tie-breaking as documented at
// its definition. NaN counts as the lowest similarity. The triangle is the
// working table and is used up; the matrix form works on a copy.
MergeHistory _agglomerate(SimTriangle table);
MergeHistory _agglomerate(const SimMatrix& sim);

// The straightforward cubic algorithm, kept as the reference for tests and
// benchmarks; gives the same history as _agglomerate.
MergeHistory _agglomerate_reference(const SimMatrix& sim);

// Groups of the cut at `threshold`, largest first (ties: partition order).
Partition cluster_by_threshold(const SimMatrix& sim, double threshold);
Partition cluster_by_threshold(const MergeHistory& history, double threshold);

// Suggested threshold, or nothing for fewer than 3 clips.
std::optional<double> suggest_threshold(const SimMatrix& sim);
std::optional<double> suggest_threshold(const MergeHistory& history);

// The cut in the widest gap between successive merge values that meets
// [lo, hi] (its upper merge at lo or above, its lower at hi or below; the
// gap below the last merge reaches down without end), at the gap's middle
// kept within [lo, hi]: merges at hi or above always stand, merges below lo
// never do. Merges at 1 or above (copies of one take) are no evidence and
// count as none. Nothing when no merge reaches lo: no two clips are alike.
std::optional<double> suggest_in_window(const MergeHistory& history, double lo, double hi);

// (lowest internal similarity per group, or nothing below 2 members;
//  highest similarity across different groups, or nothing).
std::pair<std::vector<std::optional<double>>, std::optional<double>> group_diagnostics(
    const SimMatrix& sim, const Partition& groups);

}  // namespace ostrel::core
