#pragma once
// How a merge history becomes the groups the board shows, shared by the
// analysis and the re-grouping at another threshold.
#include <optional>
#include <string>

#include "core/detail_check.hpp"
#include "core/grouping.hpp"
#include "webgui/shell/backend.hpp"

namespace ostrel::regrouping {

inline constexpr double DEFAULT_THRESHOLD = 0.5;

json optional_number(const std::optional<double>& v);

// What the board says when no threshold is suggested for `clips` clips.
std::string no_suggestion_note(core::NoSuggestion why, size_t clips);

// The clips grouped at `threshold`, or at the suggested threshold (the
// default when none can be suggested) when no threshold is given. Without a
// similarity table (some clip has no fingerprint) every clip is alone.
struct Grouping {
    core::Partition parts;
    std::optional<double> suggested;
    std::string note;  // why nothing is suggested, for the board ("" when something is)
    double threshold = DEFAULT_THRESHOLD;
    json merges = json::array();
};
Grouping group_history(const std::optional<Backend::CheckedHistory>& checked, size_t count,
                       std::optional<double> threshold);

}  // namespace ostrel::regrouping
