/*
 * Frame vectors are averaged into a fixed number of segment rows, compared item by item, and
 * merged pair by pair into a history of partitions. A threshold taken from the drops between merge
 * values then selects one partition. The merge values never rise from step to step, which lets cut
 * stop at the first one below the threshold.
 */
#include "tools/lab_pipeline.hpp"

#include <algorithm>
#include <limits>

namespace ostrel::tools {

Mat condense(const Mat& f, int segments) {
    const int n = int(f.rows());
    const int k = std::min(segments, n);
    Mat out(segments, f.cols());
    for (int s = 0; s < k; ++s) {
        // Five frames in three segments give the ranges 0-1, 1-3 and 3-5, end excluded. As k is at
        // most n, no range is empty.
        const int lo = s * n / k, hi = (s + 1) * n / k;
        out.row(s) = f.middleRows(lo, hi - lo).colwise().sum() / float(hi - lo);
    }
    for (int s = k; s < segments; ++s) out.row(s) = out.row(k - 1);
    return out;
}

Eigen::MatrixXd similarity(const std::vector<Mat>& fps, const std::vector<int>& counts) {
    const int n = int(fps.size());
    const int segs = int(fps[0].rows());
    Eigen::MatrixXd c = Eigen::MatrixXd::Zero(n, n);
    for (int s = 0; s < segs; ++s) {
        Mat x(n, fps[0].cols());
        for (int i = 0; i < n; ++i) x.row(i) = fps[static_cast<std::size_t>(i)].row(s);
        // With two items, centring would make the rows exact opposites, a cosine of -1 whatever
        // they hold, so small sets are left as they are.
        if (n >= 4) x.rowwise() -= x.colwise().mean();
        for (int i = 0; i < n; ++i) {
            float l = x.row(i).norm();
            if (l == 0) l = 1e-9f;
            x.row(i) /= l;
        }
        const Mat g = x * x.transpose();
        c += g.cast<double>();
    }
    c /= double(segs);
    Eigen::MatrixXd sim(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double a = counts[static_cast<std::size_t>(i)], b = counts[static_cast<std::size_t>(j)];
            // Counts 30 and 60 cost 0.3 * (1 - 0.5) = 0.15.
            sim(i, j) = i == j ? 1.0 : c(i, j) - 0.3 * (1.0 - std::min(a, b) / std::max(a, b));
        }
    return sim;
}

History agglomerate(const Eigen::MatrixXd& sim) {
    const int n = int(sim.rows());
    std::vector<std::vector<int>> part;
    for (int i = 0; i < n; ++i) part.push_back({i});
    std::vector<std::vector<double>> g(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n)));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) g[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = sim(i, j);
    History h;
    h.parts.push_back(part);
    while (part.size() > 1) {
        const std::size_t m = part.size();
        double best = -std::numeric_limits<double>::infinity();
        std::size_t bi = 0, bj = 1;
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = i + 1; j < m; ++j)
                if (g[i][j] > best) best = g[i][j], bi = i, bj = j;
        part[bi].insert(part[bi].end(), part[bj].begin(), part[bj].end());
        // A merged group is only as similar to another as its least similar pair. Slot bi takes
        // the result; bj is larger, so erasing it leaves bi in place.
        for (std::size_t k = 0; k < m; ++k) g[bi][k] = g[k][bi] = std::min(g[bi][k], g[bj][k]);
        part.erase(part.begin() + long(bj));
        g.erase(g.begin() + long(bj));
        for (auto& row : g) row.erase(row.begin() + long(bj));
        h.values.push_back(best);
        h.parts.push_back(part);
    }
    return h;
}

// Needs at least two values. For 0.9, 0.8, 0.3, 0.2 the widest drop is 0.5, giving 0.55. For 0.8,
// 0.6, 0.5, 0.4, 0.1 the widest, 0.3, is too small, so only drops starting at 0.45 or more count
// and the result is 0.7.
double suggest(const std::vector<double>& v) {
    std::size_t b = 0;
    for (std::size_t i = 0; i + 1 < v.size(); ++i)
        if (v[i] - v[i + 1] > v[b] - v[b + 1]) b = i;
    if (v[b] - v[b + 1] < 0.35) {
        long bz = -1;
        for (std::size_t i = 0; i + 1 < v.size(); ++i)
            if (v[i] >= 0.45 && (bz < 0 || v[i] - v[i + 1] > v[std::size_t(bz)] - v[std::size_t(bz) + 1])) bz = long(i);
        if (bz >= 0) b = std::size_t(bz);
    }
    return (v[b] + v[b + 1]) / 2;
}

std::vector<std::vector<int>> cut(const History& h, double t) {
    std::size_t step = 0;
    // parts[s] is the state after s merges, so a threshold above every value gives all singletons.
    for (std::size_t s = 0; s < h.values.size() && h.values[s] >= t; ++s) step = s + 1;
    auto p = h.parts[step];
    std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return p;
}

}  // namespace ostrel::tools
