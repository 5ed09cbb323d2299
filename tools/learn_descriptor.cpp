// Learns the frame descriptor's constants and writes them as NPY files.
//
//   learn_descriptor --takes OUT_DIR CORPUS... [--codebook FILE] [--frame-weight W]
//     from labelled corpora (folders holding clips/ and labels.json): the
//     frames of every clip read as the application reads them give mean.npy
//     and projection.npy (the leading directions) and total.npy; within.npy
//     pools how takes of one shot differ with how a clip's frames differ
//     over its length; counts.npy holds how many frames and degrees of
//     freedom they come from. The codebook is read from FILE (default: the
//     one beside OUT_DIR's files, else made from synthetic images, seed 1).
//     The committed constants in core/features/data are made with
//       learn_descriptor --takes core/features/data ../shared/corpus/train
//         ../shared/corpus/train-hard ../shared/corpus/train-batch MORE...
//     where MORE are corpora made from the same training photographs at other
//     seeds (see README.md).
//
//   learn_descriptor CLIPS_DIR OUT_DIR [--seed N] [--k K] [--views V]
//     without labels: codebook.npy (K x 128) from synthetic images, then from
//     the frames of the clips in CLIPS_DIR, each clip's frames and changed
//     copies of some of them taken as frames that should match.
#include <cstdlib>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include "tools/learn_takes.hpp"
#include "tools/learning.hpp"

using namespace ostrel::tools;

namespace {

void save_stats(const ScatterStats& st, const fs::path& out) {
    save_npy(st.mean.cast<float>(), out / "mean.npy");
    save_npy(st.basis.transpose().cast<float>(), out / "projection.npy");
    save_npy(st.lambda.transpose().cast<float>(), out / "total.npy");
    save_npy(st.within.cast<float>(), out / "within.npy");
    save_npy(Eigen::RowVector2f(float(st.rows), float(st.dof)), out / "counts.npy");
}

int learn_takes(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        std::cerr << "usage: learn_descriptor --takes OUT_DIR CORPUS... [--codebook FILE] [--frame-weight W]\n";
        return 2;
    }
    const fs::path out = args[0];
    std::vector<fs::path> corpora;
    std::optional<fs::path> codebook_file;
    TakesRecipe recipe;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--codebook" && i + 1 < args.size()) codebook_file = args[++i];
        else if (args[i] == "--frame-weight" && i + 1 < args.size()) recipe.frame_weight = std::stod(args[++i]);
        else corpora.emplace_back(args[i]);
    }
    fs::create_directories(out);
    const DescriptorLayout layout;
    ostrel::core::features::DescriptorConstants c;
    std::error_code ec;
    if (!codebook_file && fs::exists(out / "codebook.npy", ec)) codebook_file = out / "codebook.npy";
    if (codebook_file) c.codebook = load_npy(*codebook_file);
    else c.codebook = learn_codebook(layout, 32, 1);
    const DsiftVladExtractor raw_extractor(c, "raw", layout);
    const ScatterStats st = learn_from_takes(raw_extractor, corpora, recipe);
    if (!codebook_file || fs::weakly_canonical(*codebook_file) != fs::weakly_canonical(out / "codebook.npy"))
        save_npy(c.codebook, out / "codebook.npy");
    save_stats(st, out);
    std::cerr << "wrote the constants in " << out.string() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    try {
        if (!a.empty() && a[0] == "--takes") return learn_takes({a.begin() + 1, a.end()});
        if (a.size() < 2) {
            std::cerr << "usage: learn_descriptor --takes OUT_DIR CORPUS... | CLIPS_DIR OUT_DIR [--seed N] [--k K] "
                         "[--views V]\n";
            return 2;
        }
        const fs::path clips = a[0], out = a[1];
        unsigned seed = 1;
        int k = 32;
        int views = 0;  // random crops of each frame that gets changed copies (see ProjectionRecipe)
        for (size_t i = 2; i + 1 < a.size(); i += 2) {
            const std::string& opt = a[i];
            if (opt == "--seed") seed = unsigned(std::stoul(a[i + 1]));
            else if (opt == "--k") k = std::stoi(a[i + 1]);
            else if (opt == "--views") views = std::stoi(a[i + 1]);
            else {
                std::cerr << "unknown option " << opt << "\n";
                return 2;
            }
        }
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
        save_stats(st, out);
        std::cerr << "wrote " << (out / "codebook.npy").string()
                  << ", mean.npy, projection.npy, total.npy, within.npy, counts.npy\n";
    } catch (const std::exception& e) {
        std::cerr << "learn_descriptor: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
