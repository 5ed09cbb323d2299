#pragma once
// The takes of each group rated, and the take to keep suggested
// (core/take_pick.hpp), from the quality figures kept in the clip records
// (member "quality", an extra key that older builds keep and ignore).
//
// Page operations: suggest_picks (the ratings of the board as the page has
// it) and rate_clips (measures the clips recorded before the measure
// existed, a few at a time, so that the page can go on meanwhile).
#include <string>
#include <vector>

#include "core/clip_facts.hpp"
#include "core/take_pick.hpp"
#include "core/take_quality.hpp"
#include "webgui/shell/json.hpp"

namespace ostrel {

class Backend;

// A clip's "quality" member: its figures and the file facts the rule
// needs (size in bytes, picture size, length), so that the record is rated
// without reading the file again.
json quality_record(const core::ClipQuality& quality, const core::ClipFacts& facts);

// A record as the rule sees it; without figures of this version it is
// not measured.
core::TakeFacts take_facts(const json& rec);

// Whether a record has figures of this version.
bool has_quality(const json& rec);

// The ratings of `groups` (each a list of clip ids; ids without a record
// are left out): {"groups": [{"suggested_pick", "suggest_reasons",
// "suggest_note"}...], "items": {id: {"quality", "reasons", "figures"}}}.
// Copies: clips of the same content hash, or alike by at least NEAR_COPY.
inline constexpr double NEAR_COPY = 0.98;
json rate_board(Backend& b, const std::vector<std::vector<std::string>>& groups);

// Adds the ratings of the board to a payload: each item its "quality",
// "reasons" and "figures", each group its "suggested_pick" (null when no
// take stands out), "suggest_reasons" and "suggest_note".
void add_ratings(Backend& b, json& payload);

// Page operation: rate_board for a board of BoardGroups (or lists of ids).
json suggest_picks(Backend& b, const json& groups);

// Page operation: measures the board's clips that have no figures yet, on
// the worker pool, taking no new clip once `budget` seconds (0.2 to 30,
// default 2) have passed: {"rated", "failed", "left"}. A clip whose file
// cannot be read is left out of this call ("failed").
json rate_clips(Backend& b, const json& budget);

}  // namespace ostrel
