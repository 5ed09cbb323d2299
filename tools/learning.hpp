#pragma once
// The steps that learn the frame descriptor's constants:
//  - the VLAD codebook: k-means over dense SIFT descriptors of synthetic
//    images (ffmpeg's test sources, random shapes and noise); no photograph
//    is needed, since the centres only have to tile the space of local
//    gradient patterns;
//  - the projection: frames of a folder of clips, each clip's frames one
//    group of "should match" rows, plus take-like changes of some frames;
//    no label of any kind is read.
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/features/dsift_vlad.hpp"
#include "tools/projection.hpp"
#include "tools/synth.hpp"

namespace ostrel::tools {

namespace fs = std::filesystem;
using ostrel::core::features::Codebook;
using ostrel::core::features::DescriptorLayout;
using ostrel::core::features::DsiftVladExtractor;

// A folder that exists for the life of the object.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

Codebook learn_codebook(const DescriptorLayout& layout, int k, unsigned seed);

// Frames of every clip of `clips_dir` sampled the way fingerprinting does
// (ffmpeg, one per second, JPEG quality scale 2) into `out_dir`/<clip>/;
// returns each clip's frame files in time order, clips in name order.
std::vector<std::vector<fs::path>> sample_frames(const fs::path& clips_dir, const fs::path& out_dir);

struct ProjectionRecipe {
    int pca_dim = 256;
    ProjectionParams params = ostrel::core::DEFAULT_PROJECTION;
    int augmented_per_frame = 4;  // changed copies of the first, middle and last frame of each clip
    AugmentRange augment{};
    // Random crops of each of those frames (side 1 / (1 + U(0, view_zoom))
    // of the frame), each a source image of its own with its own changed
    // copies. A few dozen clips show only a few dozen distinct images; the
    // crops give the total scatter many more, so that the directions kept
    // hold for shots the learning never saw.
    int views_per_frame = 0;
    float view_zoom = 1.5f;
};

// Raw vectors of every frame (one group per clip) and of the changed copies
// (one group per frame), then their statistics in the leading directions.
ScatterStats learn_scatter(const DsiftVladExtractor& raw_extractor,
                           const std::vector<std::vector<fs::path>>& clip_frames, const ProjectionRecipe& recipe,
                           unsigned seed);

void save_npy(const MatrixRM& m, const fs::path& p);
MatrixRM load_npy(const fs::path& p);

}  // namespace ostrel::tools
