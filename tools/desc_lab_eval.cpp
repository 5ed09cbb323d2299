// GCC 12 warns falsely inside Eigen's AVX-512 product kernels (its
// _mm512_undefined_* intrinsics count as uninitialised); nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include "tools/desc_lab_eval.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>

namespace ostrel::tools::desc_lab {

// Keys are cut at their first dot, so clip.mp4 and clip.part.mp4 both become clip, and the later
// one read replaces the earlier. A key without a dot is kept whole, because substr takes npos as
// the full length.
std::map<std::string, std::string> load_labels(const fs::path& p) {
    std::ifstream in(p);
    const auto j = nlohmann::json::parse(in);
    std::map<std::string, std::string> m;
    for (auto it = j.begin(); it != j.end(); ++it) {
        std::string k = it.key();
        m[k.substr(0, k.find('.'))] = it.value().get<std::string>();
    }
    return m;
}

// Clip similarities from each clip's projected frames.
Eigen::MatrixXd clip_similarity(const std::vector<Mat>& frames) {
    std::vector<Mat> fps;
    std::vector<int> counts;
    // LAB_NOPEN: equal frame counts, no duration penalty (a diagnostic only)
    static const bool no_penalty = std::getenv("LAB_NOPEN") != nullptr;
    for (const auto& f : frames) fps.push_back(condense(f)), counts.push_back(no_penalty ? 1 : int(f.rows()));
    return similarity(fps, counts);
}

// Clusters the clips once and judges the merge history in two ways: the grouping at the threshold
// that suggest picks from the merge values, and the whole series of groupings whatever the
// threshold. The labels must be in the order of the frames.
Eval evaluate(const std::vector<Mat>& frames, const std::vector<std::string>& labels,
              const std::vector<std::string>* names) {
    const auto sim = clip_similarity(frames);
    static const bool detail = std::getenv("LAB_DETAIL") != nullptr;
    if (detail) {
        std::map<std::string, std::pair<double, double>> per;  // min within, max cross
        for (std::size_t i = 0; i < labels.size(); ++i) {
            // These starting values survive when there is nothing to compare: a label with a
            // single clip prints within 1.0, and a lone label prints cross -1.0.
            auto& e = per.try_emplace(labels[i], 1.0, -1.0).first->second;
            for (std::size_t j = 0; j < labels.size(); ++j) {
                if (i == j) continue;
                if (labels[i] == labels[j]) e.first = std::min(e.first, sim(long(i), long(j)));
                else e.second = std::max(e.second, sim(long(i), long(j)));
            }
        }
        for (const auto& [k, v] : per) std::printf("   %s within>=%.3f cross<=%.3f\n", k.c_str(), v.first, v.second);
        const History hh = agglomerate(sim);
        std::printf("   merges:");
        for (double v : hh.values) std::printf(" %.2f", v);
        std::printf("\n");
        for (std::size_t t = hh.parts.size() - 3; t < hh.parts.size(); ++t) {
            std::printf("   step %zu (%.2f):", t, hh.values[t - 1]);
            for (const auto& g : hh.parts[t]) {
                std::printf(" [");
                for (int i : g) std::printf(" %s", !names ? std::to_string(i).c_str() : (*names)[std::size_t(i)].c_str());
                std::printf(" ]");
            }
            std::printf("\n");
        }
    }
    const History h = agglomerate(sim);
    Eval e;
    e.thr = suggest(h.values);
    const auto g = cut(h, e.thr);
    e.s = score_grouping(g, labels);
    e.groups = int(g.size());
    // The best score any step of the history reaches, so the distance to e.s.f1 shows what the
    // choice of threshold costs.
    for (const auto& p : h.parts) e.best_f1 = std::max(e.best_f1, score_grouping(p, labels).f1);
    // lowest within-class merge before the first impure merge, and that merge
    e.first_cross = 1e9;
    // The 1e9 marks a value that was not found: last_within keeps it when the very first merge
    // mixes labels, first_cross when no merge does.
    e.last_within = 1e9;
    // Grouping t is the result of merge t - 1, and grouping 0 has no merge behind it, so the walk
    // starts at 1.
    for (std::size_t t = 1; t < h.parts.size(); ++t) {
        bool pure = true;
        for (const auto& grp : h.parts[t]) {
            for (int i : grp)
                if (labels[std::size_t(i)] != labels[std::size_t(grp[0])]) pure = false;
        }
        if (!pure) {
            e.first_cross = h.values[t - 1];
            // The largest drop between neighbouring merge values from the first impure merge on.
            // For values 0.9, 0.6, 0.5, 0.2 with the second merge impure, the drops are 0.1 and
            // 0.3 and the gap is 0.3; the drop from 0.9 to 0.6 is not counted.
            for (std::size_t u = t; u < h.values.size(); ++u)
                e.bottom_gap = std::max(e.bottom_gap, h.values[u - 1] - h.values[u]);
            break;
        }
        e.last_within = h.values[t - 1];
    }
    return e;
}

void print_eval(const std::string& tag, const Eval& e) {
    std::printf("%-28s F1 %.3f ARI %.3f best %.3f thr %.3f groups %d | pure-until %.3f first-cross %.3f bottom %.3f\n",
                tag.c_str(), e.s.f1, e.s.ari, e.best_f1, e.thr, e.groups, e.last_within, e.first_cross, e.bottom_gap);
}

std::vector<Mat> apply(const std::vector<Mat>& frames, const Projection& pr, const std::string& post) {
    // rffS_D: random Fourier features (D of them) of a Gaussian kernel of
    // width S on the unit-length rows: inner products then follow
    // exp(-(1 - cos) / S^2), a monotone map of the cosine. The features are
    // drawn once for all clips.
    const auto rff_at = post.find("rff");
    Mat rff_w;
    Eigen::RowVectorXf rff_b;
    if (rff_at != std::string::npos) {
        float sigma = 0.5f;
        int d = 256;
        // A number missing from the text leaves its default: rff0.3 gives width 0.3 with 256
        // features.
        std::sscanf(post.c_str() + rff_at, "rff%f_%d", &sigma, &d);
        // The fixed seed gives the same features in each call with the same sizes, so clips
        // projected in separate calls can still be compared.
        std::mt19937 rng(7);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        std::uniform_real_distribution<float> ud(0.0f, 6.2831853f);
        rff_w.resize(d, pr.matrix.rows());
        for (Eigen::Index i = 0; i < rff_w.size(); ++i) rff_w.data()[i] = nd(rng) / sigma;
        rff_b.resize(d);
        for (int i = 0; i < d; ++i) rff_b[i] = ud(rng);
    }
    const bool unit = post == "l2" || post.find("+l2") != std::string::npos || rff_at != std::string::npos;
    std::vector<Mat> out;
    for (const auto& f : frames) {
        Mat y = ((f.rowwise() - pr.mean) * pr.matrix.transpose());
        if (post.rfind("pow", 0) == 0) {
            // std::stof stops at the first character outside the number, so pow0.5+l2 gives 0.5.
            // The sign is put back after the power: -0.25 becomes -0.5.
            const float al = std::stof(post.substr(3));
            y = y.array().sign() * y.array().abs().pow(al);
        }
        // The floor keeps an all-zero row at zero, where a plain division would give NaN.
        if (unit)
            for (Eigen::Index i = 0; i < y.rows(); ++i) y.row(i) /= std::max(1e-12f, y.row(i).norm());
        if (rff_w.size() > 0) {
            const Mat z = (y * rff_w.transpose()).rowwise() + rff_b;
            // From here a row has one column per random feature. The factor makes an inner product
            // a mean over the features, so its scale does not grow with their number; for 256 it
            // is about 0.088.
            y = z.array().cos() * std::sqrt(2.0f / float(rff_w.rows()));
        }
        out.push_back(std::move(y));
    }
    return out;
}

}  // namespace ostrel::tools::desc_lab
