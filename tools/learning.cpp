// GCC 12 warns falsely inside Eigen's AVX-512 product kernels (its
// _mm512_undefined_* intrinsics count as uninitialised); nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "tools/learning.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <numeric>
#include <stdexcept>
#include <system_error>

#include "core/discovery.hpp"
#include "core/features/jpeg.hpp"
#include "core/process.hpp"
#include "tools/kmeans.hpp"

namespace ostrel::tools {

using namespace ostrel::core::features;

ScratchDir::ScratchDir(const std::string& prefix) {
    // mkdtemp creates the folder and overwrites the six X's in this buffer, so path_ can be set
    // only after it succeeds.
    std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    // With an error code, a failed removal does not throw, which would end the program inside a
    // destructor; leftovers stay behind silently.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

Codebook learn_codebook(const DescriptorLayout& layout, int k, unsigned seed) {
    // One generator drives the images, the row draws and the k-means seeding in turn, so adding or
    // moving a draw changes the codebook for the same seed.
    std::mt19937 rng(seed);
    std::vector<RgbImage> imgs;
    {
        ScratchDir scratch("ostrel_codebook_");
        imgs = ffmpeg_frames(scratch.path(), 40, 640, 360, rng);
    }
    for (int i = 0; i < 160; ++i) imgs.push_back(random_shapes(640, 360, rng));
    // At most 400 descriptors of each image, drawn at random.
    std::vector<SiftMatrix> all;
    long total = 0;
    for (const auto& img : imgs) {
        const auto [w, h] = working_size(img.width, img.height, layout.work_pixels, layout.min_side);
        const SiftMatrix d = dense_sift(luma(resize_rgb(img, w, h)), layout.sift);
        SiftMatrix keep(std::min<Eigen::Index>(d.rows(), 400), SIFT_DIM);
        std::vector<Eigen::Index> idx(static_cast<std::size_t>(d.rows()));
        std::iota(idx.begin(), idx.end(), 0);
        // Shuffling all row numbers and taking the first ones draws without repeats: of 1000 rows
        // 400 are kept, of 250 all. The cap stops images with many descriptors from outweighing
        // the rest.
        std::shuffle(idx.begin(), idx.end(), rng);
        for (Eigen::Index i = 0; i < keep.rows(); ++i) keep.row(i) = d.row(idx[static_cast<std::size_t>(i)]);
        total += keep.rows();
        all.push_back(std::move(keep));
    }
    SiftMatrix x(total, SIFT_DIM);
    long r = 0;
    for (const auto& m : all) x.middleRows(r, m.rows()) = m, r += m.rows();
    std::cerr << "codebook: " << imgs.size() << " synthetic images, " << total << " descriptors\n";
    return kmeans(x, k, 30, rng);
}

std::vector<std::vector<fs::path>> sample_frames(const fs::path& clips_dir, const fs::path& out_dir) {
    const std::string ffmpeg = ostrel::core::_find_ffmpeg();
    std::vector<std::vector<fs::path>> out;
    for (const fs::path& clip : ostrel::core::list_videos(clips_dir)) {
        const fs::path dir = out_dir / clip.stem();
        fs::create_directories(dir);
        const auto r = ostrel::core::run_process({ffmpeg, "-y", "-i", clip.string(), "-vf", "fps=1", "-qscale:v", "2",
                                                  "-hide_banner", "-loglevel", "error",
                                                  (dir / "frame_%05d.jpg").string()});
        // A failure on one clip ends the whole run instead of leaving that clip out.
        if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed on " + clip.string() + ": " + r.err);
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".jpg") files.push_back(e.path());
        // Directory order is unspecified; the zero-padded frame numbers make name order time
        // order.
        std::sort(files.begin(), files.end());
        // Clips without frames are dropped, so learn_scatter can take files.size() - 1 without
        // wrapping round.
        if (!files.empty()) out.push_back(std::move(files));
    }
    return out;
}

ScatterStats learn_scatter(const DsiftVladExtractor& ex, const std::vector<std::vector<fs::path>>& clip_frames,
                           const ProjectionRecipe& recipe, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<MatrixRM> groups;
    FrameWorkspace ws;
    Eigen::RowVectorXf rv;
    for (const auto& files : clip_frames) {
        MatrixRM m(long(files.size()), ex.raw_dim());
        for (std::size_t i = 0; i < files.size(); ++i) {
            ex.decode(files[i], ws);
            ex.raw(ws.image, ws, rv);
            m.row(long(i)) = rv;
        }
        groups.push_back(std::move(m));
    }
    const std::size_t clip_groups = groups.size();

    const AugmentRange crop = crop_only(recipe.view_zoom);
    // The changed copies share a group with their source, so their differences count as spread
    // within a group. With 4 copies it has 5 rows and adds 4 degrees of freedom.
    auto add_group = [&](const RgbImage& img) {
        MatrixRM m(recipe.augmented_per_frame + 1, ex.raw_dim());
        m.row(0) = ex.raw(img);
        for (int a = 0; a < recipe.augmented_per_frame; ++a) m.row(a + 1) = ex.raw(augment(img, rng, recipe.augment));
        groups.push_back(std::move(m));
    };
    for (const auto& files : clip_frames) {
        std::vector<std::size_t> pick = {0, files.size() / 2, files.size() - 1};
        // The picks are in rising order, so unique is enough: one file gives 0, two give 0 and 1,
        // five give 0, 2 and 4.
        pick.erase(std::unique(pick.begin(), pick.end()), pick.end());
        for (std::size_t p : pick) {
            const RgbImage img = decode_jpeg(files[p], 1 << 20);  // full size, then changed
            add_group(img);
            // With 2 views and three picks, a clip adds 3 * (1 + 2) = 9 groups.
            for (int v = 0; v < recipe.views_per_frame; ++v) add_group(augment(img, rng, crop));
        }
    }
    std::cerr << "projection: " << clip_groups << " clips, " << groups.size() - clip_groups << " changed-frame groups\n";
    return scatter_stats(groups, recipe.pca_dim);
}

void save_npy(const MatrixRM& m, const fs::path& p) {
    std::ofstream out(p, std::ios::binary);
    out << npy_bytes(m);
    // Writing to a stream that failed to open does nothing, so this one test also catches a failed
    // open.
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

MatrixRM load_npy(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    // The extra parentheses keep this from being read as a function declaration.
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_npy({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}, p.string());
}

}  // namespace ostrel::tools
