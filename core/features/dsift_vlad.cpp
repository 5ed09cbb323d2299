#include "core/features/dsift_vlad.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "core/features/jpeg.hpp"

namespace ostrel::core::features {

// Raw vector layout (K centres, G = COLOUR_GRID):
//   [0, 128 K)             VLAD of dense RootSIFT (bin sizes 4/6/8 px, step
//                          6 px, on the frame at about 256 x 144 pixels):
//                          per-centre residual sums, signed square root,
//                          per-centre L2, whole L2 (unit length)
//   [128 K, 128 K + 72 G²) HSV histograms on a G x G grid, square-rooted,
//                          scaled so the block has length COLOUR_WEIGHT
// The output is projection * (raw - mean), or the raw vector when no
// projection is given.

DsiftVladExtractor::DsiftVladExtractor(DescriptorConstants constants, std::string version, DescriptorLayout layout)
    : c_(std::move(constants)), l_(std::move(layout)), version_(std::move(version)) {
    if (c_.codebook.rows() < 1) throw RuntimeError("descriptor constants: empty codebook");
    if (c_.projection.size() > 0) {
        if (c_.projection.cols() != raw_dim() || c_.mean.size() != raw_dim())
            throw RuntimeError("descriptor constants: projection shape does not match the raw vector");
    }
}

int DsiftVladExtractor::raw_dim() const {
    return int(c_.codebook.rows()) * SIFT_DIM + l_.colour_grid * l_.colour_grid * l_.colour_bins.size();
}

int DsiftVladExtractor::dim() const {
    return c_.projection.size() > 0 ? int(c_.projection.rows()) : raw_dim();
}

Eigen::RowVectorXf DsiftVladExtractor::raw(const RgbImage& img) const {
    FrameWorkspace ws;
    Eigen::RowVectorXf out;
    raw(img, ws, out);
    return out;
}

void DsiftVladExtractor::raw(const RgbImage& img, FrameWorkspace& ws, Eigen::RowVectorXf& out) const {
    const auto [w, h] = working_size(img.width, img.height, l_.work_pixels, l_.min_side);
    resize_rgb(img, w, h, ws.rgb, ws.rgb_tmp);
    luma(ws.rgb, ws.gray);
    dense_sift(ws.gray, l_.sift, ws.sift_scratch, ws.sift);

    out.resize(raw_dim());
    const int vlad_dim = int(c_.codebook.rows()) * SIFT_DIM;
    vlad(ws.sift, c_.codebook, out.data(), ws.scores, ws.nearest);
    if (l_.colour_grid <= 0) return;
    float* col = out.data() + vlad_dim;
    colour_grid(ws.rgb, l_.colour_grid, l_.colour_bins, col);
    const int ncol = l_.colour_grid * l_.colour_grid * l_.colour_bins.size();
    float n = 0;
    for (int i = 0; i < ncol; ++i) n += col[i] * col[i];
    const float k = n > 0 ? l_.colour_weight / std::sqrt(n) : 0.0f;
    for (int i = 0; i < ncol; ++i) col[i] *= k;
}

std::vector<float> DsiftVladExtractor::project(const Eigen::RowVectorXf& raw_vec) const {
    if (c_.projection.size() == 0) return {raw_vec.data(), raw_vec.data() + raw_vec.size()};
    const Eigen::VectorXf y = c_.projection * (raw_vec - c_.mean).transpose();
    return {y.data(), y.data() + y.size()};
}

std::vector<float> DsiftVladExtractor::describe_image(const RgbImage& img) const {
    return project(raw(img));
}

void DsiftVladExtractor::decode(const std::filesystem::path& image, FrameWorkspace& ws) const {
    decode_jpeg(image, l_.min_side, l_.work_pixels, ws.file, ws.image);
}

namespace {

// One workspace per thread: frames are described on several threads at once.
struct ThreadWork {
    FrameWorkspace ws;
    Eigen::RowVectorXf raw_vec;
};
ThreadWork& thread_work() {
    thread_local ThreadWork w;
    return w;
}

}  // namespace

std::vector<float> DsiftVladExtractor::describe(const std::filesystem::path& image) const {
    ThreadWork& w = thread_work();
    decode(image, w.ws);
    raw(w.ws.image, w.ws, w.raw_vec);
    return project(w.raw_vec);
}

std::vector<float> DsiftVladExtractor::describe_rgb(const RgbImage& frame) const {
    ThreadWork& w = thread_work();
    raw(frame, w.ws, w.raw_vec);
    return project(w.raw_vec);
}

}  // namespace ostrel::core::features
