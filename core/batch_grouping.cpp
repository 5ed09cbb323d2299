/*
 * Runs the fit and the detail check on the clips that are not copies, then spreads the checked
 * similarities over a matrix of the whole batch, in which a copy reads its original's row and
 * column. The merge history and the suggestion come from that full matrix, while the cut comes
 * from the check of the originals.
 */
#include "core/batch_grouping.hpp"

#include "core/batch_adapt.hpp"

namespace ostrel::core {

MatchesOf matches_of(const std::vector<std::optional<ClipPoints>>& points) {
    // The function keeps a reference, so `points` must outlive it.
    return [&points](size_t i, size_t j) {
        if (i >= points.size() || j >= points.size() || !points[i] || !points[j]) return -1;
        return detail_score(*points[i], *points[j], AdaptOptions{}.verified);
    };
}

BatchGrouping group_batch(std::span<const VideoInfo> infos, const std::vector<std::optional<ClipPoints>>& points,
                          std::span<const ClipSketch> sketches, const ScatterModel* model) {
    BatchGrouping out;
    const size_t n = infos.size();
    // Unless there is one sketch per clip, no clip counts as a copy.
    out.copy_of = sketches.size() == n ? find_copies(sketches) : std::vector<std::optional<size_t>>(n);
    // The originals alone are grouped.
    std::vector<size_t> original_at(n), originals;
    std::vector<VideoInfo> kept;
    std::vector<std::optional<ClipPoints>> kept_points;
    for (size_t i = 0; i < n; ++i) {
        if (out.copy_of[i]) continue;
        original_at[i] = originals.size();
        originals.push_back(i);
        kept.push_back(infos[i]);
        kept_points.push_back(i < points.size() ? points[i] : std::nullopt);
    }
    // A second pass, since an original may stand later in the list than its copy. With clip 1 a
    // copy of clip 0 among three, original_at becomes 0, 0, 1.
    for (size_t i = 0; i < n; ++i)
        if (out.copy_of[i]) original_at[i] = original_at[*out.copy_of[i]];
    const MatchesOf matches = matches_of(kept_points);
    const BatchFit fit = model ? fit_batch(kept, *model, {}, matches) : fit_fingerprints(kept, matches);
    const CheckedSimilarity checked = checked_similarity(kept, fit, kept_points);
    out.cut = checked.cut;
    out.sim.resize(Eigen::Index(n), Eigen::Index(n));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            out.sim(Eigen::Index(i), Eigen::Index(j)) =
                i == j || original_at[i] == original_at[j]
                    ? 1.0
                    : checked.sim(Eigen::Index(original_at[i]), Eigen::Index(original_at[j]));
    out.history = _agglomerate(out.sim);
    out.suggested = checked_suggestion(out.history, out.cut);
    out.why_none = why_no_suggestion(out.history);
    return out;
}

}  // namespace ostrel::core
