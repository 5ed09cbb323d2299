#pragma once
// The frame sets the descriptor experiments work on: raw frame vectors per
// clip (or per source image) kept on disk, the descriptor layout and
// extractor the experiments use (changed from the environment), and the
// sampled frames of a folder.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/features/dsift_vlad.hpp"
#include "tools/lab_pipeline.hpp"

namespace ostrel::tools::desc_lab {

namespace fs = std::filesystem;

struct Set {
    std::vector<std::string> names;
    std::vector<Mat> frames;  // one matrix per clip (or per source image)
};

void save_set(const Set& s, const fs::path& p);
// LAB_CWSCALE=F: the colour block (the last LAB_COLDIM values, 72 unless
// set) scaled by F.
Set load_set(const fs::path& p);

// The layout with LAB_BINS, LAB_STEP, LAB_MAGNIF, LAB_GRID, LAB_CW, LAB_PIX
// and LAB_HSV applied.
core::features::DescriptorLayout lab_layout();
// An extractor of raw vectors with the codebook in `codebook` (.npy).
core::features::DsiftVladExtractor raw_extractor(const fs::path& codebook);
// FRAMES/clip/frame_*.jpg: each clip's name and frames, in order.
std::vector<std::pair<std::string, std::vector<fs::path>>> list_frames(const fs::path& dir);

}  // namespace ostrel::tools::desc_lab
