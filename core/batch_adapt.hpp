#pragma once
// The frame descriptor's last step, fitted to the batch being grouped.
//
// Fingerprints hold the descriptor's leading directions (the learned
// principal directions of raw frame vectors). Which of them tell shots apart
// and how much each counts is solved per batch: learned statistics (the total
// variance of each direction, the variance within frames that should match)
// pooled with the batch's own spread and with the spread inside the groups the
// batch forms by itself, without any label: mutual nearest clips first, then
// the groups at the suggested threshold (a clip left alone there joins its
// nearest clip's group when that match is alike and plainly stands out).
// Batches shot in one look vary in their own directions, and takes of one
// shot in theirs; learned constants alone set the similarity scale by the
// material they were learned from.
#include <Eigen/Core>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/features/npy.hpp"
#include "core/fingerprint.hpp"
#include "core/grouping.hpp"

namespace ostrel::core {

struct ProjectionParams {
    int out_dim = 128;        // directions kept
    float within_reg = 0.1f;  // ridge added to the within covariance, times its mean eigenvalue
    float power = 0.0f;       // output direction j scaled by ratio_j^power (0: plain whitening)
    float ratio_cap = 0.0f;   // > 0: directions with a larger ratio get their total variance capped there
    bool flat_cap = false;    // the capped directions all get the total variance of a direction at the cap
};

// The descriptor's recipe: 128 directions; ridge 0.3 (times the mean within
// variance); each direction weighted by ratio^0.2 with its total variance
// capped at 20 times its within variance, so that no few directions dominate:
// clips of unrelated shots then stay near-orthogonal while takes of one shot
// stay well above them.
inline constexpr ProjectionParams DEFAULT_PROJECTION{128, 0.3f, 0.2f, 20.0f, false};

// The weights of the projection in the leading directions (k x out): the
// generalised eigenvectors of (diag(total), within + ridge) with the largest
// ratios, each scaled to unit within variance times ratio^power. `ratios`,
// when given, receives the ratios of the directions kept.
Eigen::MatrixXd solve_weights(const Eigen::VectorXd& total, const Eigen::MatrixXd& within, const ProjectionParams& p,
                              Eigen::VectorXf* ratios = nullptr);

// Learned statistics in the k leading directions, and how many rows and
// degrees of freedom of learning material they stand for (the batch's own
// statistics are pooled in by those counts).
struct ScatterModel {
    Eigen::VectorXd total;   // k: variance of each leading direction
    Eigen::MatrixXd within;  // k x k: covariance within groups of matching frames
    double rows = 0, dof = 0;
    ProjectionParams params;
};

// Names the way the last step is fitted (rounds, weights, grouping rules):
// anything kept from a grouping (a merge history) is tied to it, as to the
// descriptor's version, and is made again when it changes.
inline constexpr const char* BATCH_FIT_VERSION = "fit4";

struct AdaptOptions {
    int rounds = 3;                // group, re-solve; the first round by mutual nearest clips
    double within_weight = 10.0;   // weight of one degree of freedom of the batch against one learned
    double total_weight = 1.0;     // weight of one segment row of the batch against one learned row
    double lone_margin = 0.15;     // a clip left alone by the cut joins its nearest clip's group by this margin
    size_t max_sample = 2000;      // clips the statistics are taken from (evenly spread over the list)
    // The rounds cut, and the fit draws the line the detail is checked at,
    // where suggest_in_window puts the cut in [lo, hi]: below lo the
    // similarity no longer means "alike". Close above lo by default: on
    // photographs the constants never saw, takes of one shot come out less
    // alike than on those they were learnt from, and a batch's own gaps
    // then lie among its takes (measured by learning on two thirds of the
    // training photographs and grouping the other third); a little above
    // it, two photographs of one scene stay apart.
    double cut_lo = ALIKE_LEVEL, cut_hi = ALIKE_LEVEL + 0.05;
    // A group the cut forms counts as takes of one shot only as far as its
    // pairs share this many consistent matches of local detail (pairs
    // without detail to compare count): a batch of unrelated clips, whose
    // nearest pairs are all look-alikes, must not teach the fit that their
    // differences do not matter.
    int verified = 16;
    // The batch's mean is removed in proportion n / (n + centre_prior) of
    // the n clips fitted: with few clips it mostly holds those clips' own
    // shots rather than the batch's common look, and removing all of it
    // would push the takes of a shot apart.
    double centre_prior = 3.0;
};

// What fitting a batch gives: the weights from the leading directions to the
// compared ones, and the mean of each segment row of the fitted clips after
// weighting. Every clip compared in that batch, fitted or not, is weighted
// and has that mean removed, so a pair's similarity depends on the batch's
// fit alone and not on which other clips are compared with it: the board's
// numbers stay the same in every view of it, and clips added later are
// measured with the fit of the batch they join without changing it.
struct BatchFit {
    Eigen::MatrixXf weights;  // k x out; empty: the rows are kept as they are
    Fingerprint centre;       // segments x out, the share of the mean removed; empty: nothing removed (fewer than 4 clips)
    // The threshold suggested for the fitted clips (an even sample of at
    // most max_sample of them) in the fitting's last round; nothing for fewer
    // than 3 clips. Where the geometric check of detail draws its line.
    std::optional<double> cut;
    // True when that sample was every fitted clip. A sample of a larger
    // batch holds few takes of each shot, so its suggestion says little
    // about the threshold for the whole batch.
    bool cut_of_all = true;
};

// The consistent matches of local detail between fitted clips i and j (-1:
// no detail to compare), for telling takes from look-alikes.
using MatchesOf = std::function<int(size_t, size_t)>;

// The weights solved for the clips `fitted` (with fewer than 4 clips the
// learned weights as they are). Throws std::invalid_argument when a
// fingerprint does not have k columns.
BatchFit fit_batch(std::span<const VideoInfo> fitted, const ScatterModel& model, const AdaptOptions& options = {},
                   const MatchesOf& matches = {});

// `infos` weighted and centred by `fit` (paths and frame counts kept): what
// similarity_matrix compares with Centring::none. Throws
// std::invalid_argument when a fingerprint does not fit the weights.
std::vector<VideoInfo> apply_fit(std::span<const VideoInfo> infos, const BatchFit& fit);

// The batch fitted to itself: apply_fit(infos, fit_batch(infos, ...)).
std::vector<VideoInfo> adapt_to_batch(std::span<const VideoInfo> infos, const ScatterModel& model,
                                      const AdaptOptions& options = {});

// A model from its stored arrays (the total as one row, the within
// covariance, the counts of rows and degrees of freedom), with the
// descriptor's recipe. Throws std::runtime_error when their shapes disagree.
ScatterModel scatter_model(const features::MatrixRM& total, const features::MatrixRM& within,
                           const features::MatrixRM& counts);

// The built-in model of the default descriptor.
const ScatterModel& default_scatter_model();

// fit_batch with the built-in model: what every grouping of the application
// sees. Fingerprints of another width than the model's are not this
// descriptor's: they are only centred.
BatchFit fit_fingerprints(std::span<const VideoInfo> fitted, const MatchesOf& matches = {});

// The batch fitted to itself with the built-in model.
std::vector<VideoInfo> adapt_fingerprints(std::span<const VideoInfo> infos);

}  // namespace ostrel::core
