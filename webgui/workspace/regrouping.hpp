#pragma once
// How a merge history becomes the groups the board shows, shared by the
// analysis and the re-grouping at another threshold.
#include <optional>
#include <string>
#include <vector>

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

// The texts (name, note, prompt) of the board's groups carried over to the
// groups of a re-grouping: each new group takes those of the old group that
// gave it most of its clips, each old group's at most once (ties go by the
// old groups' board order, then the new ones'). Old groups without texts
// take no new group. An old group with texts that no new group took is
// listed in the answer as {"name", "note", "prompt", "from", "into"}:
// `from` is its place on the board (`places[i]` for old group i, i itself
// without it), `into` the new group holding most of its clips (the first of
// equal ones), whose note and prompt get its note and prompt after their
// own; null when none of its clips is in a new group.
json carry_texts(const json& old_groups, json& new_groups, const std::vector<size_t>& places = {});

// True when a stored group is marked as arranged by hand.
bool hand_made(const json& group);

}  // namespace ostrel::regrouping
