#pragma once
// Tools the board offers on top of the grouping (page operations
// split_group, group_affinity, clip_similarity and duplicates), and the content hash taken
// when a clip is recorded.
#include <filesystem>
#include <optional>
#include <string>

#include "webgui/shell/json.hpp"

namespace ostrel {

class Backend;

// The clips `ids` grouped again at a threshold stricter than the board's
// `threshold`:
// {"parts": [[id...]...], "threshold": t}.
json split_group(Backend& b, const json& ids, double threshold);
// How alike the clips `ids` are to each group of `groups` (lists of clip
// ids, the page's board): {"scores": [mean similarity or null, ...]}, the
// mean over every pair of a clip of `ids` and a clip of the group that is
// not one of `ids`, in the numbers every view shows.
json group_affinity(Backend& b, const json& ids, const json& groups);
// {"similarity": s or null} of two clips of the open project.
json clip_similarity(Backend& b, const std::string& a, const std::string& c);
// {"same": [[id...]...], "near": [[a, b, s]...]}: clips with the same content
// hash, and pairs at least `near` alike that are not the same file content.
json duplicates(Backend& b, double near);

// SHA-256 of a file's content (hex); nothing when it cannot be read.
std::optional<std::string> content_hash(const std::filesystem::path& file);

}  // namespace ostrel
