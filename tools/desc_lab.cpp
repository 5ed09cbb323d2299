// Experiments with the frame descriptor on a folder of sampled frames
// (FRAMES/clip/frame_*.jpg): raw vectors, learned projections, grouping
// scores. Not part of the application.
// GCC 12 warns falsely inside Eigen's AVX-512 product kernels (its
// _mm512_undefined_* intrinsics count as uninitialised); nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <set>
#include <numeric>
#include <optional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/features/dsift_vlad.hpp"
#include "core/features/jpeg.hpp"
#include "tools/desc_lab_eval.hpp"
#include "tools/desc_lab_sets.hpp"
#include "tools/desc_lab_sweep.hpp"
#include "tools/evaluate.hpp"
#include "tools/kmeans.hpp"
#include "tools/learning.hpp"
#include "tools/lab_pipeline.hpp"
#include "tools/projection.hpp"
#include "tools/synth.hpp"

namespace fs = std::filesystem;
using namespace ostrel::core::features;
using namespace ostrel::tools;
using namespace ostrel::tools::desc_lab;

namespace {

int cmd_codebook(unsigned seed, const fs::path& out, int k) {
    save_npy(learn_codebook(lab_layout(), k, seed), out);
    return 0;
}

// Builds one matrix per clip, with a row per frame in the order list_frames gives, and saves them
// as one set. The workspace and the row buffer are shared by all frames, so each row is copied out
// before the next frame is decoded.
int cmd_raw(const fs::path& codebook, const fs::path& frames, const fs::path& out) {
    const auto ex = raw_extractor(codebook);
    Set s;
    double ms = 0;
    long nf = 0;
    FrameWorkspace ws;
    Eigen::RowVectorXf rv;
    for (const auto& [name, files] : list_frames(frames)) {
        Mat m(long(files.size()), ex.raw_dim());
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            ex.decode(files[i], ws);
            ex.raw(ws.image, ws, rv);
            m.row(long(i)) = rv;
            // Wall time of decoding, describing and copying the row; allocating the clip's matrix
            // is outside it.
            ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            ++nf;
        }
        s.names.push_back(name);
        s.frames.push_back(std::move(m));
    }
    std::cerr << nf << " frames, " << ms / nf << " ms/frame\n";
    save_set(s, out);
    return 0;
}

// Each source image (a dev frame, or a synthetic image) and `naug` augmented
// versions of it form one group of rows.
int cmd_rawaug(const fs::path& codebook, const std::string& source, const fs::path& out, int naug, unsigned seed,
               int nsynth) {
    const auto ex = raw_extractor(codebook);
    // One generator serves the synthetic images, the crops and the augmentations in turn. A change
    // in the number or order of draws, such as another AUG_VIEWS, therefore changes all images
    // drawn after it, even with the same seed.
    std::mt19937 rng(seed);
    AugmentRange ar;
    // Unlike std::atof, std::stof throws on text that is not a number, so a mistyped setting ends
    // the run through the handler in main.
    auto envf = [](const char* k, float d) { const char* v = std::getenv(k); return v ? std::stof(v) : d; };
    ar.zoom = envf("AUG_ZOOM", ar.zoom);
    ar.rotate_deg = envf("AUG_ROT", ar.rotate_deg);
    ar.brightness = envf("AUG_BRIGHT", ar.brightness);
    ar.contrast = envf("AUG_CONTRAST", ar.contrast);
    ar.hue_deg = envf("AUG_HUE", ar.hue_deg);
    ar.saturation = envf("AUG_SAT", ar.saturation);
    ar.blur = envf("AUG_BLUR", ar.blur);
    ar.noise = envf("AUG_NOISE", ar.noise);
    ar.occluder = envf("AUG_OCC", ar.occluder);
    const bool all_frames = std::getenv("AUG_ALL") != nullptr;
    Set s;
    const bool singles = std::getenv("AUG_SINGLES") != nullptr;
    auto add = [&](const std::string& name, const RgbImage& img) {
        if (singles) {  // each changed image is a group of its own (total scatter only)
            // The unchanged image is not stored here: naug = 4 gives four groups of one row, named
            // name#0 to name#3.
            for (int a = 0; a < naug; ++a) {
                Mat m(1, ex.raw_dim());
                m.row(0) = ex.raw(augment(img, rng, ar));
                s.names.push_back(name + "#" + std::to_string(a));
                s.frames.push_back(std::move(m));
            }
            return;
        }
        // Row 0 is the unchanged image and the augmented ones follow, so naug = 4 gives a group of
        // five rows.
        Mat m(naug + 1, ex.raw_dim());
        m.row(0) = ex.raw(img);
        for (int a = 0; a < naug; ++a) m.row(a + 1) = ex.raw(augment(img, rng, ar));
        s.names.push_back(name);
        s.frames.push_back(std::move(m));
    };
    if (source == "synth") {
        // The directory is named by the seed and removed once the frames are in memory, so runs at
        // the same time need different seeds.
        const fs::path scratch = fs::temp_directory_path() / ("desc_lab_aug_" + std::to_string(seed));
        fs::create_directories(scratch);
        // The default nsynth of 400 asks ffmpeg_frames for 50 and adds 200 drawn shapes below. The
        // total number of groups thus depends on how many images ffmpeg_frames returns, and nsynth
        // is not that total.
        auto imgs = ffmpeg_frames(scratch, nsynth / 8, 640, 360, rng);
        fs::remove_all(scratch);
        for (int i = 0; i < nsynth / 2; ++i) imgs.push_back(random_shapes(640, 360, rng));
        for (std::size_t i = 0; i < imgs.size(); ++i) add(std::to_string(i).insert(0, 1, 's'), imgs[i]);
    } else {
        // AUG_VIEWS=M: also M random crops of each frame (side 1 / (1 +
        // U(0, VIEW_ZOOM)) of the frame), each a source image of its own:
        // more distinct images for the total scatter than the clips give.
        const int views = std::getenv("AUG_VIEWS") ? std::stoi(std::getenv("AUG_VIEWS")) : 0;
        const AugmentRange vr = crop_only(envf("VIEW_ZOOM", 1.5f));
        for (const auto& [name, files] : list_frames(source)) {
            // the first, middle and last frame of each clip
            std::vector<std::size_t> pick = {0, files.size() / 2, files.size() - 1};
            if (all_frames) {
                pick.resize(files.size());
                std::iota(pick.begin(), pick.end(), 0);
            }
            // Short clips repeat an index: one file gives 0, 0, 0 and is cut to 0, while two files
            // give 0, 1, 1 and are cut to 0, 1. std::unique removes only neighbours, which is
            // enough because the indices ascend.
            pick.erase(std::unique(pick.begin(), pick.end()), pick.end());
            for (std::size_t p : pick) {
                const RgbImage img = decode_jpeg(files[p], 1 << 20);
                add(name + "/" + std::to_string(p), img);
                // A crop goes through add like a frame, so it gets its own augmented versions too.
                // The second crop of frame 0 of clip x is named x/0v1.
                for (int v = 0; v < views; ++v) add(name + "/" + std::to_string(p) + "v" + std::to_string(v), augment(img, rng, vr));
            }
        }
    }
    save_set(s, out);
    std::cerr << s.names.size() << " groups\n";
    return 0;
}

// fit OUTDIR PCA OUT REG POWER SETS...: the projection from all groups of
// the sets ("dev" = frames of each clip of RAW), written as mean.npy and
// projection.npy.
int cmd_fit(const std::vector<std::string>& a) {
    const fs::path outdir = a[1];
    const int pca = std::stoi(a[2]);
    ProjectionParams pp;
    pp.out_dim = std::stoi(a[3]);
    pp.within_reg = std::stof(a[4]);
    pp.power = std::stof(a[5]);
    // The clips of all sets are pooled, each matrix staying a group of its own. One mean and one
    // matrix are fitted to them together, so the sets must have the same raw width.
    std::vector<MatrixRM> groups;
    for (std::size_t i = 6; i < a.size(); ++i) {
        const Set s = load_set(a[i]);
        for (const auto& f : s.frames) groups.push_back(f);
    }
    const Projection pr = solve_projection(scatter_stats(groups, pca), pp);
    save_npy(pr.mean, outdir / "mean.npy");
    save_npy(pr.matrix, outdir / "projection.npy");
    std::cerr << "ratios: " << pr.ratios.head(5).transpose() << " ... " << pr.ratios.tail(3).transpose() << "\n";
    return 0;
}

// Runs the descriptor's stages one by one on the first frame of at most 40 clips, to give each
// stage its own mean time. The stages hand their results on through the workspace: decoding fills
// the image, resizing the working picture and its luma, and the SIFT and VLAD steps build on
// those, so their order is fixed.
int cmd_time(const fs::path& codebook, const fs::path& frames) {
    const auto ex = raw_extractor(codebook);
    std::vector<fs::path> files;
    for (const auto& [name, f] : list_frames(frames)) files.push_back(f[0]);
    files.resize(std::min<std::size_t>(files.size(), 40));
    struct clk {
        static double now() {
            timespec ts{};
            // This clock counts the CPU time of the calling thread, in milliseconds here, so
            // waiting for the disk is left out. The total below comes from std::clock, which
            // counts the whole process; work done on other threads would show only there.
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
        }
    };
    auto ms = [](double a, double b) { return b - a; };
    double t_dec = 0, t_rs = 0, t_sift = 0, t_vlad = 0, t_col = 0;
    FrameWorkspace ws;
    // vlad and colour_grid write through bare pointers, so these buffers must have the full size
    // beforehand: SIFT_DIM values per codebook row, and one value per grid cell and colour bin. A
    // grid of 4 with 10 bins needs 160.
    std::vector<float> v(std::size_t(ex.constants().codebook.rows()) * SIFT_DIM);
    std::vector<float> c(std::size_t(ex.layout().colour_grid * ex.layout().colour_grid * ex.layout().colour_bins.size()));
    std::clock_t c0 = std::clock();
    for (const auto& f : files) {
        auto t0 = clk::now();
        ex.decode(f, ws);
        auto t1 = clk::now();
        const auto [w, h] = working_size(ws.image.width, ws.image.height, ex.layout().work_pixels, ex.layout().min_side);
        resize_rgb(ws.image, w, h, ws.rgb, ws.rgb_tmp);
        luma(ws.rgb, ws.gray);
        auto t2 = clk::now();
        dense_sift(ws.gray, ex.layout().sift, ws.sift_scratch, ws.sift);
        auto t3 = clk::now();
        vlad(ws.sift, ex.constants().codebook, v.data(), ws.scores, ws.nearest);
        auto t4 = clk::now();
        colour_grid(ws.rgb, ex.layout().colour_grid, ex.layout().colour_bins, c.data());
        auto t5 = clk::now();
        t_dec += ms(t0, t1), t_rs += ms(t1, t2), t_sift += ms(t2, t3), t_vlad += ms(t3, t4), t_col += ms(t4, t5);
    }
    const double n = double(files.size());
    std::printf("decode %.2f resize %.2f sift %.2f vlad %.2f colour %.2f ms; cpu total %.2f ms/frame\n", t_dec / n,
                t_rs / n, t_sift / n, t_vlad / n, t_col / n, 1000.0 * double(std::clock() - c0) / CLOCKS_PER_SEC / n);
    return 0;
}

}  // namespace

// The first argument picks the command and the rest are passed by position. Required ones are
// indexed directly, so they must all be present; only K and NSYNTH have defaults. The exit code is
// 2 for no command or an unknown one, and 1 when an exception ends the work.
int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) {
        std::cerr << "usage: desc_lab codebook SEED OUT [K] | raw CB FRAMES OUT | rawaug CB SRC OUT NAUG SEED [NSYNTH] | eval RAW LABELS\n";
        return 2;
    }
    try {
        if (a[0] == "codebook") return cmd_codebook(unsigned(std::stoul(a[1])), a[2], a.size() > 3 ? std::stoi(a[3]) : 32);
        if (a[0] == "raw") return cmd_raw(a[1], a[2], a[3]);
        if (a[0] == "hcat") {  // hcat OUT SET... : rows of the same groups side by side
            Set out = load_set(a[2]);
            for (std::size_t k = 3; k < a.size(); ++k) {
                const Set more = load_set(a[k]);
                // The names must agree in order as well as in content, since the matrices are
                // joined by index. Their row counts must agree too, or the two blocks do not fit
                // side by side.
                if (more.names != out.names) throw std::runtime_error(a[k] + " holds other groups than " + a[2]);
                for (std::size_t i = 0; i < out.frames.size(); ++i) {
                    // The joined matrix is built apart because its left half is read from the one
                    // it replaces. Widths add up: 100 and 28 columns give 128, and a third set is
                    // appended to that.
                    Mat m(out.frames[i].rows(), out.frames[i].cols() + more.frames[i].cols());
                    m << out.frames[i], more.frames[i];
                    out.frames[i] = std::move(m);
                }
            }
            save_set(out, a[1]);
            return 0;
        }
        if (a[0] == "rawaug") return cmd_rawaug(a[1], a[2], a[3], std::stoi(a[4]), unsigned(std::stoul(a[5])), a.size() > 6 ? std::stoi(a[6]) : 400);
        if (a[0] == "time") return cmd_time(a[1], a[2]);
        if (a[0] == "fit") return cmd_fit(a);
        if (a[0] == "sweep") return cmd_sweep(a);
        if (a[0] == "eval") {
            const Set s = load_set(a[1]);
            const auto lab = load_labels(a[2]);
            std::vector<std::string> labels;
            // A clip missing from the label file makes at() throw, so no score is printed for a
            // partly labelled set.
            for (const auto& n : s.names) labels.push_back(lab.at(n));
            print_eval("raw", evaluate(s.frames, labels));
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "unknown command\n";
    return 2;
}
