#pragma once
// Scoring a grouping against labels: pairwise precision/recall/F1 and the
// adjusted Rand index, plus the best F1 any cut of one merge history gives.
#include <string>
#include <vector>

namespace ostrel::tools {

struct Scores {
    double precision = 0, recall = 0, f1 = 0, ari = 0;
};

// `groups` hold positions 0..n-1; `labels[i]` is the true class of position i.
Scores score_grouping(const std::vector<std::vector<int>>& groups, const std::vector<std::string>& labels);

}  // namespace ostrel::tools
