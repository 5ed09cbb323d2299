#pragma once
// The application's grouping of a whole batch, for the front ends that
// group a folder at once (`ostrel group`, the benchmarks): copies of one
// take set aside, the other clips fitted (the fit learning only from pairs
// their detail verifies), measured and checked for detail, then the copies
// put back beside their originals with their originals' similarities, so
// that a copy is always grouped with its take and changes nothing else.
#include <optional>
#include <span>
#include <vector>

#include "core/batch_adapt.hpp"
#include "core/copies.hpp"
#include "core/detail.hpp"
#include "core/detail_check.hpp"
#include "core/fingerprint.hpp"
#include "core/grouping.hpp"
#include "core/similarity.hpp"

namespace ostrel::core {

struct BatchGrouping {
    SimMatrix sim;            // every clip; a copy has its original's values, 1 with it
    MergeHistory history;     // of sim
    std::optional<double> cut;        // where the detail was checked (nothing: not checked)
    std::optional<double> suggested;  // checked_suggestion of the history
    NoSuggestion why_none = NoSuggestion::none;
    std::vector<std::optional<size_t>> copy_of;  // each clip's original, if it is a copy
};

// `points` and `sketches` beside `infos` (missing or short: none); the
// built-in model of the descriptor, or `model` (another descriptor's
// constants, for the benchmarks). Throws as similarity_matrix for an empty
// list.
BatchGrouping group_batch(std::span<const VideoInfo> infos, const std::vector<std::optional<ClipPoints>>& points,
                          std::span<const ClipSketch> sketches, const ScatterModel* model = nullptr);

// The detail scores fit_batch checks groups with, from clips' points.
MatchesOf matches_of(const std::vector<std::optional<ClipPoints>>& points);

}  // namespace ostrel::core
