/*
 * Scores come from counts of item pairs that share a group, share a label or share both, worked
 * out from group sizes instead of by visiting each pair.
 */
#include "tools/evaluate.hpp"

#include <map>

namespace ostrel::tools {

Scores score_grouping(const std::vector<std::vector<int>>& groups, const std::vector<std::string>& labels) {
    const std::size_t n = labels.size();
    std::vector<int> pred(n, -1);
    int g = 0;
    for (const auto& grp : groups) {
        for (int i : grp) pred[static_cast<std::size_t>(i)] = g;
        ++g;
    }
    for (auto& p : pred)
        if (p < 0) p = g++;  // missing: a group of its own
    std::map<std::pair<int, std::string>, long> cont;
    std::map<int, long> a;
    std::map<std::string, long> b;
    for (std::size_t i = 0; i < n; ++i) {
        ++cont[{pred[i], labels[i]}];
        ++a[pred[i]];
        ++b[labels[i]];
    }
    auto c2 = [](long x) { return double(x) * double(x - 1) / 2.0; };
    double tp = 0, sa = 0, sb = 0;
    // Labels A, A, B all in one group give tp 1, sa 3, sb 1: precision 1/3, recall 1, and an
    // adjusted Rand index of 0, since expected is 1 as well.
    for (const auto& [k, v] : cont) tp += c2(v);
    for (const auto& [k, v] : a) sa += c2(v);
    for (const auto& [k, v] : b) sb += c2(v);
    Scores s;
    s.precision = sa > 0 ? tp / sa : 1.0;
    s.recall = sb > 0 ? tp / sb : 1.0;
    s.f1 = s.precision + s.recall > 0 ? 2 * s.precision * s.recall / (s.precision + s.recall) : 0.0;
    const double total = c2(long(n));
    const double expected = total > 0 ? sa * sb / total : 0.0;
    const double maxi = (sa + sb) / 2.0;
    // The two are equal only when both sides are all singletons or both are one whole group; they
    // then agree fully and score 1.
    s.ari = maxi - expected != 0 ? (tp - expected) / (maxi - expected) : 1.0;
    return s;
}

}  // namespace ostrel::tools
