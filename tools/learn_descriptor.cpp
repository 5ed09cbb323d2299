// Learns the frame descriptor's constants and writes them as NPY files:
//   learn_descriptor CLIPS_DIR OUT_DIR [--seed N] [--k K] [--views V]
// codebook.npy (K x 128) from synthetic images, then from the frames of the
// clips in CLIPS_DIR (no labels): mean.npy, projection.npy (the leading
// directions) and the statistics the last step is solved from per batch,
// total.npy, within.npy and counts.npy. The
// committed constants in core/features/data are made with
//   learn_descriptor ../shared/corpus/dev/clips core/features/data --seed 1
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/learning.hpp"

using namespace ostrel::tools;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: learn_descriptor CLIPS_DIR OUT_DIR [--seed N] [--k K] [--views V]\n";
        return 2;
    }
    const fs::path clips = argv[1], out = argv[2];
    unsigned seed = 1;
    int k = 32;
    int views = 0;  // random crops of each frame that gets changed copies (see ProjectionRecipe)
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--seed") seed = unsigned(std::stoul(argv[i + 1]));
        else if (opt == "--k") k = std::stoi(argv[i + 1]);
        else if (opt == "--views") views = std::stoi(argv[i + 1]);
        else {
            std::cerr << "unknown option " << opt << "\n";
            return 2;
        }
    }
    try {
        fs::create_directories(out);
        const DescriptorLayout layout;
        ostrel::core::features::DescriptorConstants c;
        c.codebook = learn_codebook(layout, k, seed);
        ScratchDir frames("ostrel_learn_frames_");
        const auto clip_frames = sample_frames(clips, frames.path());
        if (clip_frames.empty()) throw std::runtime_error("no clip with frames in " + clips.string());
        const DsiftVladExtractor raw_extractor(c, "raw", layout);
        ProjectionRecipe recipe;
        recipe.augment.zoom = 0.6f;
        recipe.views_per_frame = views;
        const ScatterStats st = learn_scatter(raw_extractor, clip_frames, recipe, 100 + seed);
        save_npy(c.codebook, out / "codebook.npy");
        save_npy(st.mean.cast<float>(), out / "mean.npy");
        save_npy(st.basis.transpose().cast<float>(), out / "projection.npy");
        save_npy(st.lambda.transpose().cast<float>(), out / "total.npy");
        save_npy(st.within.cast<float>(), out / "within.npy");
        save_npy(Eigen::RowVector2f(float(st.rows), float(st.dof)), out / "counts.npy");
        std::cerr << "wrote " << (out / "codebook.npy").string()
                  << ", mean.npy, projection.npy, total.npy, within.npy, counts.npy\n";
    } catch (const std::exception& e) {
        std::cerr << "learn_descriptor: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
