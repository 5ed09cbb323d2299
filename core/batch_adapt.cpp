// GCC 12 warns falsely inside Eigen's AVX-512 product kernels (its
// _mm512_undefined_* intrinsics count as uninitialised); nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "core/batch_adapt.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/features/embedded.hpp"
#include "core/grouping.hpp"
#include "core/similarity.hpp"

namespace ostrel::core {

Eigen::MatrixXd solve_weights(const Eigen::VectorXd& total, const Eigen::MatrixXd& within, const ProjectionParams& p,
                              Eigen::VectorXf* ratios) {
    const Eigen::Index k = total.size();
    Eigen::MatrixXd sw = within;
    sw += Eigen::MatrixXd::Identity(k, k) * (double(p.within_reg) * sw.trace() / double(k));
    const Eigen::MatrixXd st = total.asDiagonal();
    Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> es(st, sw);
    const int out = int(std::min<Eigen::Index>(p.out_dim, k));
    if (ratios) ratios->resize(out);
    Eigen::MatrixXd v(k, out);
    for (int j = 0; j < out; ++j) {
        const Eigen::Index src = k - 1 - j;
        const double ratio = es.eigenvalues()[src];
        if (ratios) (*ratios)[j] = float(ratio);
        double scale = std::pow(ratio, double(p.power));
        if (p.ratio_cap > 0 && ratio > p.ratio_cap)
            scale = (p.flat_cap ? std::pow(double(p.ratio_cap), double(p.power)) : scale) * std::sqrt(p.ratio_cap / ratio);
        v.col(j) = es.eigenvectors().col(src) * scale;
    }
    return v;
}

namespace {

// Every fingerprint row times `w` (k x out).
std::vector<VideoInfo> project(std::span<const VideoInfo> infos, const Eigen::MatrixXf& w) {
    std::vector<VideoInfo> out;
    out.reserve(infos.size());
    for (const auto& info : infos) out.push_back({info.path, Fingerprint(info.fingerprint * w), info.frame_count});
    return out;
}

// Groups of mutual nearest clips, joined where they chain: pairs that each
// clip's best match confirms, whatever the scale of the similarities.
Partition mutual_nearest(const SimMatrix& sim) {
    const Eigen::Index n = sim.rows();
    std::vector<Eigen::Index> nearest(static_cast<size_t>(n), -1), parent(static_cast<size_t>(n));
    std::iota(parent.begin(), parent.end(), Eigen::Index{0});
    for (Eigen::Index i = 0; i < n; ++i) {
        double best = -1e300;
        for (Eigen::Index j = 0; j < n; ++j)
            if (j != i && sim(i, j) > best) best = sim(i, j), nearest[size_t(i)] = j;
    }
    auto root = [&](Eigen::Index i) {
        while (parent[size_t(i)] != i) i = parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
        return i;
    };
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Index j = nearest[size_t(i)];
        if (j >= 0 && nearest[size_t(j)] == i) parent[size_t(root(i))] = root(j);
    }
    std::vector<Group> by_root(static_cast<size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) by_root[size_t(root(i))].push_back(int(i));
    Partition p;
    for (auto& g : by_root)
        if (!g.empty()) p.push_back(std::move(g));
    return p;
}

// A lone clip joins the group of its nearest clip when that one is alike
// (above 0) and stands out from every clip of the other groups by `margin`:
// a take the cut left out because all its similarities are low, but whose
// sibling is plainly its best match.
void join_lone_clips(const SimMatrix& sim, Partition& groups, double margin) {
    std::vector<size_t> group_of(static_cast<size_t>(sim.rows()));
    for (size_t g = 0; g < groups.size(); ++g)
        for (int c : groups[g]) group_of[size_t(c)] = g;
    std::vector<std::pair<int, size_t>> joins;
    for (const auto& g : groups) {
        if (g.size() != 1) continue;
        const int i = g[0];
        Eigen::Index j = -1;
        for (Eigen::Index x = 0; x < sim.rows(); ++x)
            if (x != i && (j < 0 || sim(i, x) > sim(i, j))) j = x;
        if (j < 0) continue;
        double other = -1e300;
        for (Eigen::Index x = 0; x < sim.rows(); ++x)
            if (x != i && group_of[size_t(x)] != group_of[size_t(j)]) other = std::max(other, sim(i, x));
        // Above 0 too: in a small batch centring leaves every unrelated pair
        // below 0, and the least unrelated clip may still stand out.
        if (sim(i, j) > 0 && sim(i, j) - other >= margin) joins.push_back({i, group_of[size_t(j)]});
    }
    for (const auto& [i, g] : joins) {
        groups[g].push_back(i);
        groups[group_of[size_t(i)]].clear();
    }
    std::erase_if(groups, [](const Group& g) { return g.empty(); });
}

// The parts of each group that pairs sharing at least `need` matches of
// detail join (pairs without detail to compare join too); `at[c]` is the
// place in the fitted list of group member c.
Partition verified_parts(const Partition& groups, const std::vector<size_t>& at, const MatchesOf& matches, int need) {
    Partition out;
    for (const auto& g : groups) {
        if (g.size() < 2) {
            out.push_back(g);
            continue;
        }
        std::vector<size_t> parent(g.size());
        std::iota(parent.begin(), parent.end(), size_t{0});
        auto root = [&](size_t x) {
            while (parent[x] != x) x = parent[x] = parent[parent[x]];
            return x;
        };
        for (size_t a = 0; a < g.size(); ++a)
            for (size_t b = a + 1; b < g.size(); ++b) {
                if (root(a) == root(b)) continue;
                const int score = matches(at[size_t(g[a])], at[size_t(g[b])]);
                if (score < 0 || score >= need) parent[root(b)] = root(a);
            }
        std::map<size_t, Group> parts;
        for (size_t a = 0; a < g.size(); ++a) parts[root(a)].push_back(g[a]);
        for (auto& [r, part] : parts) out.push_back(std::move(part));
    }
    return out;
}

// The per-segment mean of the clips' rows (summed in float64), or nothing
// for fewer than 4 clips: what the similarity measure would remove.
Fingerprint centre_of(std::span<const VideoInfo> infos) {
    if (infos.size() < size_t(MIN_VIDEOS_FOR_CENTERING)) return {};
    Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(infos[0].fingerprint.rows(), infos[0].fingerprint.cols());
    for (const auto& info : infos) sum += info.fingerprint.cast<double>();
    return (sum / double(infos.size())).cast<float>();
}

void check_width(std::span<const VideoInfo> infos, Eigen::Index k) {
    for (const auto& info : infos)
        if (info.fingerprint.cols() != k)
            throw std::invalid_argument("fingerprint has " + std::to_string(info.fingerprint.cols()) +
                                        " columns, the descriptor model " + std::to_string(k));
}

// The suggested threshold of clips weighted by `w` (and centred over them).
std::optional<double> suggested_cut(const std::vector<const VideoInfo*>& clips, const Eigen::MatrixXf& w,
                                    const AdaptOptions& o) {
    if (clips.size() < 3) return std::nullopt;
    std::vector<VideoInfo> projected;
    projected.reserve(clips.size());
    for (const auto* c : clips) projected.push_back({c->path, Fingerprint(c->fingerprint * w), c->frame_count});
    return suggest_in_window(_agglomerate(similarity_matrix(projected)), o.cut_lo, o.cut_hi);
}

Eigen::MatrixXd fit_weights(std::span<const VideoInfo> infos, const ScatterModel& m, const AdaptOptions& o,
                            std::optional<double>& cut, const MatchesOf& matches) {
    Eigen::MatrixXd w = solve_weights(m.total, m.within, m.params);
    if (infos.size() < size_t(MIN_VIDEOS_FOR_CENTERING)) {
        std::vector<const VideoInfo*> all;
        for (const auto& info : infos) all.push_back(&info);
        cut = suggested_cut(all, w.cast<float>(), o);
        return w;
    }
    const Eigen::Index k = m.total.size();

    // The clips the statistics come from: all, or an even spread of them.
    std::vector<const VideoInfo*> sample;
    std::vector<size_t> sample_at;
    const size_t n = infos.size(), s = std::min(n, std::max<size_t>(o.max_sample, MIN_VIDEOS_FOR_CENTERING));
    for (size_t i = 0; i < s; ++i) sample.push_back(&infos[i * n / s]), sample_at.push_back(i * n / s);

    // The batch's total covariance, from the segment rows of its clips.
    Eigen::MatrixXd batch_total = Eigen::MatrixXd::Zero(k, k);
    double batch_rows = 0;
    {
        Eigen::RowVectorXd mean = Eigen::RowVectorXd::Zero(k);
        for (const auto* c : sample) mean += c->fingerprint.cast<double>().colwise().sum(), batch_rows += double(c->fingerprint.rows());
        mean /= batch_rows;
        for (const auto* c : sample) {
            const Eigen::MatrixXd d = c->fingerprint.cast<double>().rowwise() - mean;
            batch_total.noalias() += d.transpose() * d;
        }
    }
    Eigen::MatrixXd basis = Eigen::MatrixXd::Identity(k, k);  // directions of the pooled total
    Eigen::VectorXd total = m.total;
    {
        const Eigen::MatrixXd t =
            (m.rows * Eigen::MatrixXd(m.total.asDiagonal()) + o.total_weight * batch_total) / (m.rows + o.total_weight * batch_rows);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> te(t);
        basis = te.eigenvectors().rowwise().reverse();
        total = te.eigenvalues().reverse().cwiseMax(1e-12);
    }

    std::vector<VideoInfo> projected;
    std::optional<double> last_suggestion;
    for (int round = 0; round < o.rounds; ++round) {
        // Group the sample with the current weights.
        const Eigen::MatrixXf wf = w.cast<float>();
        projected.clear();
        for (const auto* c : sample) projected.push_back({c->path, Fingerprint(c->fingerprint * wf), c->frame_count});
        const SimMatrix sim = similarity_matrix(projected);
        Partition groups;
        if (round == 0) {
            groups = mutual_nearest(sim);
        } else {
            const MergeHistory h = _agglomerate(sim);
            last_suggestion = suggest_in_window(h, o.cut_lo, o.cut_hi);
            groups = cluster_by_threshold(h, last_suggestion.value_or(o.cut_hi));
            join_lone_clips(sim, groups, o.lone_margin);
        }
        // Only what the detail verifies counts as takes of one shot: each
        // group falls into the parts its verified pairs join.
        if (o.verified > 0 && matches) groups = verified_parts(groups, sample_at, matches, o.verified);
        // Within covariance of the found groups: each segment row against
        // the group's mean of that segment; a lone clip's rows against their
        // own mean (how a clip changes over its length).
        Eigen::MatrixXd within = Eigen::MatrixXd::Zero(k, k);
        double dof = 0;
        for (const auto& g : groups) {
            if (g.size() >= 2) {
                const Eigen::Index segs = sample[size_t(g[0])]->fingerprint.rows();
                for (Eigen::Index r = 0; r < segs; ++r) {
                    Eigen::RowVectorXd mean = Eigen::RowVectorXd::Zero(k);
                    for (int c : g) mean += sample[size_t(c)]->fingerprint.row(r).cast<double>();
                    mean /= double(g.size());
                    for (int c : g) {
                        const Eigen::RowVectorXd d = sample[size_t(c)]->fingerprint.row(r).cast<double>() - mean;
                        within.noalias() += d.transpose() * d;
                    }
                    dof += double(g.size()) - 1;
                }
            } else if (const auto* c = sample[size_t(g[0])]; c->frame_count >= c->fingerprint.rows()) {
                const Eigen::MatrixXd f = c->fingerprint.cast<double>();
                const Eigen::MatrixXd d = f.rowwise() - f.colwise().mean();
                within.noalias() += d.transpose() * d;
                dof += double(f.rows()) - 1;
            }
        }
        const Eigen::MatrixXd pooled = (m.dof * m.within + o.within_weight * within) / (m.dof + o.within_weight * dof);
        w = basis * solve_weights(total, basis.transpose() * pooled * basis, m.params);
    }
    // Where the sample is cut in the last round: the batch's own suggestion
    // as nearly as the weights before their last solve give it, at no cost.
    cut = last_suggestion ? last_suggestion : suggested_cut(sample, w.cast<float>(), o);
    return w;
}

}  // namespace

BatchFit fit_batch(std::span<const VideoInfo> fitted, const ScatterModel& m, const AdaptOptions& o,
                   const MatchesOf& matches) {
    check_width(fitted, m.total.size());
    BatchFit fit;
    fit.weights = fit_weights(fitted, m, o, fit.cut, matches).cast<float>();
    fit.cut_of_all = fitted.size() <= std::max<size_t>(o.max_sample, MIN_VIDEOS_FOR_CENTERING);
    // The weighting is linear: the mean of the weighted rows is the weighted mean.
    if (Fingerprint mean = centre_of(fitted); mean.size() > 0) {
        const double share = double(fitted.size()) / (double(fitted.size()) + std::max(0.0, o.centre_prior));
        fit.centre = mean * fit.weights * float(share);
    }
    return fit;
}

std::vector<VideoInfo> apply_fit(std::span<const VideoInfo> infos, const BatchFit& fit) {
    std::vector<VideoInfo> out;
    if (fit.weights.size() > 0) {
        check_width(infos, fit.weights.rows());
        out = project(infos, fit.weights);
    } else {
        out.assign(infos.begin(), infos.end());
    }
    if (fit.centre.size() == 0) return out;
    for (auto& info : out) {
        if (info.fingerprint.rows() != fit.centre.rows() || info.fingerprint.cols() != fit.centre.cols())
            throw std::invalid_argument("fingerprint does not have the shape of the batch's fit");
        info.fingerprint -= fit.centre;
    }
    return out;
}

std::vector<VideoInfo> adapt_to_batch(std::span<const VideoInfo> infos, const ScatterModel& m,
                                      const AdaptOptions& o) {
    return apply_fit(infos, fit_batch(infos, m, o));
}

ScatterModel scatter_model(const features::MatrixRM& total, const features::MatrixRM& within,
                           const features::MatrixRM& counts) {
    ScatterModel m;
    m.total = total.reshaped().cast<double>();
    m.within = within.cast<double>();
    if (m.within.rows() != m.total.size() || m.within.cols() != m.total.size() || counts.size() < 2)
        throw std::runtime_error("descriptor constants: batch model shapes do not match");
    m.rows = counts.data()[0];
    m.dof = counts.data()[1];
    m.params = DEFAULT_PROJECTION;
    return m;
}

const ScatterModel& default_scatter_model() {
    using features::parse_npy;
    using features::embedded_counts, features::embedded_total, features::embedded_within;
    static const ScatterModel model = scatter_model(parse_npy(embedded_total(), "total"),
                                                    parse_npy(embedded_within(), "within"),
                                                    parse_npy(embedded_counts(), "counts"));
    return model;
}

BatchFit fit_fingerprints(std::span<const VideoInfo> fitted, const MatchesOf& matches) {
    const ScatterModel& m = default_scatter_model();
    // Vectors of another width are not this descriptor's: only centred.
    for (const auto& info : fitted)
        if (info.fingerprint.cols() != m.total.size()) {
            BatchFit fit{{}, centre_of(fitted), std::nullopt};
            if (fitted.size() >= 3) fit.cut = suggest_in_window(_agglomerate(similarity_matrix(fitted)), ALIKE_LEVEL, ALIKE_LEVEL);
            return fit;
        }
    return fit_batch(fitted, m, {}, matches);
}

std::vector<VideoInfo> adapt_fingerprints(std::span<const VideoInfo> infos) {
    return apply_fit(infos, fit_fingerprints(infos));
}

}  // namespace ostrel::core
