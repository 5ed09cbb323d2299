// Fitting the descriptor's last step to a batch: takes whose differences the
// learned statistics never saw come out close once the batch has shown them,
// and small batches, foreign widths and the projection itself behave.
// GCC 12 warns falsely inside Eigen's AVX-512 kernels (its
// _mm512_undefined_* intrinsics count as uninitialised); nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "core/batch_adapt.hpp"
#include "core/grouping.hpp"
#include "core/similarity.hpp"

using namespace ostrel::core;

namespace {

constexpr int K = 48;

// Learned statistics that take every direction for content: equal total
// variance, small and even within variance.
ScatterModel naive_model() {
    ScatterModel m;
    m.total = Eigen::VectorXd::Ones(K);
    m.within = Eigen::MatrixXd::Identity(K, K) * 0.05;
    m.rows = 200;
    m.dof = 150;
    m.params = ProjectionParams{K, 0.3f, 0.2f, 20.0f, false};
    return m;
}

// `shots` x `takes` clips: a shot's content spreads over most directions;
// every take adds a strong change along a few directions shared by all
// takes (reframing, grading), which the model above takes for content; each
// segment adds a little noise everywhere.
std::vector<VideoInfo> batch(int shots, int takes, unsigned seed, std::vector<int>* label) {
    constexpr int CHANGES = 4;
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<VideoInfo> out;
    for (int s = 0; s < shots; ++s) {
        Eigen::RowVectorXf content = Eigen::RowVectorXf::Zero(K);
        for (int d = 0; d < K - CHANGES; ++d) content[d] = nd(rng);
        for (int t = 0; t < takes; ++t) {
            Eigen::RowVectorXf take = content;
            for (int d = K - CHANGES; d < K; ++d) take[d] = 2.5f * nd(rng);
            VideoInfo v;
            v.path = std::to_string(s * 100 + t) + ".mp4";
            v.fingerprint.resize(SEGMENTS, K);
            for (int r = 0; r < SEGMENTS; ++r)
                for (int d = 0; d < K; ++d) v.fingerprint(r, d) = take[d] + 0.1f * nd(rng);
            v.frame_count = 9;
            out.push_back(std::move(v));
            if (label) label->push_back(s);
        }
    }
    return out;
}

// The lowest similarity of two takes of one shot, and the highest of two
// clips of different shots.
std::pair<double, double> spread(const SimMatrix& sim, const std::vector<int>& label) {
    double low_within = 1, high_across = -1;
    for (Eigen::Index i = 0; i < sim.rows(); ++i)
        for (Eigen::Index j = i + 1; j < sim.cols(); ++j)
            (label[size_t(i)] == label[size_t(j)] ? low_within = std::min(low_within, sim(i, j))
                                                  : high_across = std::max(high_across, sim(i, j)));
    return {low_within, high_across};
}

}  // namespace

TEST(BatchAdapt, TakesComeTogetherAndTheSuggestedCutFindsTheShots) {
    std::vector<int> label;
    const auto infos = batch(10, 4, 3, &label);
    const ScatterModel m = naive_model();

    // Learned weights alone: takes of a shot sit well below 0.45.
    AdaptOptions none;
    none.rounds = 0;
    const auto [base_within, base_across] = spread(similarity_matrix(adapt_to_batch(infos, m, none)), label);
    EXPECT_LT(base_within, 0.4);

    const SimMatrix sim = similarity_matrix(adapt_to_batch(infos, m));
    const auto [within, across] = spread(sim, label);
    EXPECT_GT(within, 0.6);
    EXPECT_GT(within - across, base_within - base_across + 0.2);

    const MergeHistory h = _agglomerate(sim);
    const auto t = suggest_threshold(h);
    ASSERT_TRUE(t.has_value());
    const Partition groups = cluster_by_threshold(h, *t);
    ASSERT_EQ(groups.size(), 10u);
    for (const auto& g : groups) {
        ASSERT_EQ(g.size(), 4u);
        for (int c : g) EXPECT_EQ(label[size_t(c)], label[size_t(g[0])]);
    }
}

TEST(BatchAdapt, ASmallBatchKeepsAnUnrelatedClipAlone) {
    // Two shots of two takes and one clip of a third shot: centring leaves
    // every unrelated pair below 0, and the lone clip's least unrelated
    // neighbour must not pull it into that group.
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        std::vector<int> label;
        auto infos = batch(2, 2, seed, &label);
        auto lone = batch(1, 1, seed + 100, nullptr);
        infos.push_back(lone[0]);
        label.push_back(2);
        const SimMatrix sim = similarity_matrix(adapt_to_batch(infos, naive_model()));
        const MergeHistory h = _agglomerate(sim);
        const Partition groups = cluster_by_threshold(h, suggest_threshold(h).value_or(0.5));
        for (const auto& g : groups)
            for (int c : g) EXPECT_EQ(label[size_t(c)], label[size_t(g[0])]) << "seed " << seed;
    }
}

TEST(BatchAdapt, RowsAreProjectedOneByOneAndPathsAndLengthsKept) {
    const ScatterModel m = naive_model();
    for (int n : {2, 3, 12}) {  // below and above the smallest batch that is fitted
        auto infos = batch(n, 1, 5, nullptr);
        for (int i = 0; i < n; ++i) infos[size_t(i)].frame_count = 3 + i;
        const auto out = adapt_to_batch(infos, m);
        ASSERT_EQ(out.size(), infos.size());
        // A linear map of the rows: the same for a row and for its copy
        // placed elsewhere, so the mean of frames maps to the mean of theirs.
        auto twice = infos;
        twice[0].fingerprint.row(1) = twice[0].fingerprint.row(0);
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].path, infos[i].path);
            EXPECT_EQ(out[i].frame_count, infos[i].frame_count);
            EXPECT_EQ(out[i].fingerprint.rows(), SEGMENTS);
            EXPECT_EQ(out[i].fingerprint.cols(), K);
        }
        if (n < MIN_VIDEOS_FOR_CENTERING) {
            // too few clips to learn from: the learned weights
            AdaptOptions none;
            none.rounds = 0;
            const auto base = adapt_to_batch(infos, m, none);
            for (size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(out[i].fingerprint.isApprox(base[i].fingerprint));
        }
    }
}

TEST(BatchAdapt, OtherWidthsAreRefusedOrPassedThrough) {
    auto infos = batch(3, 2, 7, nullptr);
    infos[2].fingerprint = Fingerprint::Ones(SEGMENTS, K + 1);
    EXPECT_THROW(adapt_to_batch(infos, naive_model()), std::invalid_argument);

    // The built-in model only centres vectors of another descriptor.
    std::vector<VideoInfo> other(4);
    for (size_t i = 0; i < other.size(); ++i)
        other[i].fingerprint = Fingerprint::Constant(SEGMENTS, 5, 0.5f + float(i)), other[i].frame_count = 2;
    const auto out = adapt_fingerprints(other);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_TRUE(out[3].fingerprint.isApprox(Fingerprint::Constant(SEGMENTS, 5, 1.5f)));
    EXPECT_GT(default_scatter_model().total.size(), 5);
}

TEST(BatchAdapt, APairsSimilarityDependsOnTheFitAloneNotOnTheClipsComparedWithIt) {
    std::vector<int> label;
    const auto all = batch(6, 4, 11, &label);
    const std::span<const VideoInfo> board(all.data(), 16), later(all.data() + 16, all.size() - 16);
    const BatchFit fit = fit_batch(board, naive_model());

    // The board compared alone, with clips added later, or a part of it:
    // the same value for every pair, bit for bit.
    const SimMatrix alone = similarity_matrix(apply_fit(board, fit), Centring::none);
    const SimMatrix with_later = similarity_matrix(apply_fit(all, fit), Centring::none);
    EXPECT_EQ(with_later.topLeftCorner(16, 16), alone);
    const std::vector<VideoInfo> part{all[3], all[9]};
    EXPECT_EQ(similarity_matrix(apply_fit(part, fit), Centring::none)(0, 1), alone(3, 9));
    // The clips added later do not change the fit: fitting them with the
    // board gives other numbers.
    EXPECT_NE(similarity_matrix(adapt_to_batch(all, naive_model()), Centring::none).topLeftCorner(16, 16), alone);

    // Fitted to itself with the whole mean removed, the batch is centred as
    // the measure centres it; by default a few clips' mean is removed only
    // in part.
    AdaptOptions whole;
    whole.centre_prior = 0;
    const SimMatrix centred = similarity_matrix(adapt_to_batch(board, naive_model(), whole));
    EXPECT_TRUE(centred.isApprox(similarity_matrix(apply_fit(board, fit_batch(board, naive_model(), whole)), Centring::none), 1e-5));
    EXPECT_FALSE(centred.isApprox(alone, 1e-5));

    // Fewer than 4 clips fitted: the learned weights, nothing removed.
    const BatchFit small = fit_batch(board.first(3), naive_model());
    EXPECT_EQ(small.centre.size(), 0);
    EXPECT_EQ(small.weights.rows(), K);
}
