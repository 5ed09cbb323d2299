#pragma once
// What the batch experiments share: the clips' frame vectors and detail
// points kept on disk (so a change is scored in seconds), constants other
// than the built-in ones, and the fit and the check of detail as the
// application makes them, with their settings changed from the environment.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/batch_adapt.hpp"
#include "core/detail.hpp"
#include "core/detail_check.hpp"
#include "core/similarity.hpp"

namespace ostrel::batch_lab {

namespace fs = std::filesystem;

// The number in the environment variable `name`, or `fallback`.
double env(const char* name, double fallback);

struct Clip {
    std::string name;
    std::vector<std::vector<float>> frames;
    std::optional<core::ClipPoints> points;
};

// The clips' frames to OUT.vec and their points to OUT.pts, and back
// (frames projected with the constants of LAB_CONST, when given).
void save(const std::vector<Clip>& clips, const fs::path& vec, const fs::path& pts);
std::vector<Clip> load(const fs::path& vec, const fs::path& pts);
// The clips' names and points of an OUT.pts file.
std::vector<std::pair<std::string, std::optional<core::ClipPoints>>> load_points(const fs::path& pts);

// The batch fit of the built-in model or of LAB_CONST's (LAB_WW, LAB_TW,
// LAB_ROUNDS, LAB_LONE, LAB_SLO, LAB_SHI, LAB_VERIFY), verified by the
// clips' points when given.
core::BatchFit lab_fit(std::span<const core::VideoInfo> infos,
                       const std::vector<std::optional<core::ClipPoints>>* points = nullptr);
// The check's rules (LAB_NEIGHBOURS, LAB_BAND, LAB_MATCHED, LAB_CONTRAST,
// LAB_MARGIN, LAB_DROP, LAB_SPREAD, LAB_ALIKE).
core::DetailRules lab_rules();

// `batch_lab small DRAWS (VEC LABELS PTS)...`: small folders drawn from the
// corpora.
int small_cmd(int draws, const std::vector<std::string>& args);

}  // namespace ostrel::batch_lab
