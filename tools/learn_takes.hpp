#pragma once
// Learning the descriptor's statistics from labelled corpora (folders with
// clips/ and labels.json naming each clip's shot): the frames of every clip
// read as the application reads them, their leading directions, and the
// spread that is not a change of shot, from two sources pooled by their
// degrees of freedom: how the takes of one shot differ (segment by segment,
// as fingerprints are compared) and how a clip's frames differ from one
// another over its length.
#include <filesystem>
#include <vector>

#include "core/features/dsift_vlad.hpp"
#include "tools/projection.hpp"

namespace ostrel::tools {

namespace fs = std::filesystem;

struct TakesRecipe {
    int pca_dim = 256;
    double frame_weight = 1.0;  // weight of one frame degree of freedom against one of takes
    int jobs = 0;               // threads reading clips (0: the cores there are)
};

// The statistics; `raw_extractor` gives raw vectors (its projection unused).
ScatterStats learn_from_takes(const ostrel::core::features::DsiftVladExtractor& raw_extractor,
                              const std::vector<fs::path>& corpora, const TakesRecipe& recipe);

}  // namespace ostrel::tools
