/*
 * Turns a picture into a fixed-length vector and, on request, into local points. raw resizes the
 * picture, describes its luma by SIFT and VLAD and its colours by histograms, and project reduces
 * the result. When a FrameDetail is given, raw also leaves the fine points and a small luma copy
 * there, from which frame_points later finds the coarser points without the picture. The describe
 * calls and detail_points work in one workspace per thread, whose contents the next call on that
 * thread overwrites.
 */
#include "core/features/dsift_vlad.hpp"

#include <algorithm>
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
    : c_(std::move(constants)), l_(std::move(layout)), coder_(c_.codebook), version_(std::move(version)) {
    if (c_.codebook.rows() < 1) throw RuntimeError("descriptor constants: empty codebook");
    // Eigen checks shapes by assertions only, so a mismatch is caught here, before project
    // multiplies. The mean is checked only along with a projection, since it is not used
    // otherwise.
    if (c_.projection.size() > 0) {
        if (c_.projection.cols() != raw_dim() || c_.mean.size() != raw_dim())
            throw RuntimeError("descriptor constants: projection shape does not match the raw vector");
    }
}

int DsiftVladExtractor::raw_dim() const {
    // With 64 centres, a colour grid of 1 and 72 colour bins this is 64 * 128 + 72 = 8264.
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

void DsiftVladExtractor::raw(const RgbImage& img, FrameWorkspace& ws, Eigen::RowVectorXf& out,
                             FrameDetail* detail) const {
    const auto [w, h] = working_size(img.width, img.height, l_.work_pixels, l_.min_side);
    resize_rgb(img, w, h, ws.rgb, ws.rgb_tmp);
    luma(ws.rgb, ws.gray);
    dense_sift(ws.gray, l_.sift, ws.sift_scratch, ws.sift, detail ? &ws.points : nullptr);

    out.resize(raw_dim());
    const int vlad_dim = int(c_.codebook.rows()) * SIFT_DIM;
    vlad(ws.sift, c_.codebook, out.data(), ws.scores, ws.nearest);
    // Must follow dense_sift and vlad, whose points, descriptors and nearest centres it reads from
    // ws, and come before the return below, so that detail is kept even without a colour block.
    if (detail) keep_detail(w, h, ws, *detail);
    if (l_.colour_grid <= 0) return;
    float* col = out.data() + vlad_dim;
    colour_grid(ws.rgb, l_.colour_grid, l_.colour_bins, col);
    const int ncol = l_.colour_grid * l_.colour_grid * l_.colour_bins.size();
    float n = 0;
    for (int i = 0; i < ncol; ++i) n += col[i] * col[i];
    // Brings the block to length colour_weight: with weight 0.5 and a squared sum of 4, k is 0.25.
    // An all-zero block stays zero instead of dividing by zero.
    const float k = n > 0 ? l_.colour_weight / std::sqrt(n) : 0.0f;
    for (int i = 0; i < ncol; ++i) col[i] *= k;
}

void DsiftVladExtractor::keep_detail(int w, int h, FrameWorkspace& ws, FrameDetail& d) const {
    d.width = w;
    d.height = h;
    d.fine.clear();
    strongest_points(ws.points, ws.sift, ws.nearest, w, h, detail_.fine_points, detail_, 1.0f, coder_, d.fine);
    // A 256 x 144 frame at scale 0.6 gives 154 x 86; neither side falls below half of min_side.
    d.coarse_width = std::max(l_.min_side / 2, int(std::lround(float(w) * detail_.coarse_scale)));
    d.coarse_height = std::max(l_.min_side / 2, int(std::lround(float(h) * detail_.coarse_scale)));
    resize_plane(ws.gray, d.coarse_width, d.coarse_height, ws.small, ws.small_tmp);
    d.coarse.resize(ws.small.px.size());
    // One byte per pixel instead of a four-byte float, since a FrameDetail is held until its
    // clip's frames are known.
    for (size_t i = 0; i < d.coarse.size(); ++i)
        d.coarse[i] = std::uint8_t(std::clamp(std::lround(ws.small.px[i] * 255.0f), 0L, 255L));
}

// Reads `d` but overwrites the small image, descriptors, points and nearest centres in ws.
FramePoints DsiftVladExtractor::frame_points(const FrameDetail& d, FrameWorkspace& ws) const {
    FramePoints out;
    out.width = std::uint16_t(d.width);
    out.height = std::uint16_t(d.height);
    out.points = d.fine;
    if (d.coarse_width > 0 && d.coarse_height > 0) {
        ws.small.reset(d.coarse_width, d.coarse_height);
        // Undoes the byte scaling of keep_detail, to within half a step of 1/255.
        for (size_t i = 0; i < d.coarse.size(); ++i) ws.small.px[i] = float(d.coarse[i]) / 255.0f;
        dense_sift(ws.small, l_.sift, ws.sift_scratch, ws.sift, &ws.points);
        assign_nearest(ws.sift, c_.codebook, ws.scores, ws.nearest);
        strongest_points(ws.points, ws.sift, ws.nearest, d.coarse_width, d.coarse_height, detail_.coarse_points,
                         detail_, float(d.width) / float(d.coarse_width), coder_, out.points);
        // Continuing the example, 154 x 86 becomes 92 x 52. The default coarser_points of 0 skips
        // this pass.
        const int w2 = int(std::lround(float(d.coarse_width) * detail_.coarse_scale));
        const int h2 = int(std::lround(float(d.coarse_height) * detail_.coarse_scale));
        if (detail_.coarser_points > 0 && w2 >= l_.min_side / 2 && h2 >= l_.min_side / 2) {
            // Copied because the resize writes into ws.small, which is also its source.
            Plane coarse = ws.small;
            resize_plane(coarse, w2, h2, ws.small, ws.small_tmp);
            dense_sift(ws.small, l_.sift, ws.sift_scratch, ws.sift, &ws.points);
            assign_nearest(ws.sift, c_.codebook, ws.scores, ws.nearest);
            strongest_points(ws.points, ws.sift, ws.nearest, w2, h2, detail_.coarser_points, detail_,
                             float(d.width) / float(w2), coder_, out.points);
        }
    }
    // Groups the points by visual word. The stable sort keeps, within a word, fine points before
    // coarser ones and stronger before weaker in each pass.
    std::stable_sort(out.points.begin(), out.points.end(),
                     [](const DetailPoint& a, const DetailPoint& b) { return a.word < b.word; });
    return out;
}

std::vector<float> DsiftVladExtractor::project(const Eigen::RowVectorXf& raw_vec) const {
    // The braces hold a pointer range, so this copies the whole raw vector.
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
// The reference belongs to the calling thread and must not be handed to another one.
ThreadWork& thread_work() {
    thread_local ThreadWork w;
    return w;
}

}  // namespace

std::vector<float> DsiftVladExtractor::describe(const std::filesystem::path& image) const {
    ThreadWork& w = thread_work();
    decode(image, w.ws);
    // raw writes to other buffers of the workspace but not to ws.image, so its input may live
    // there.
    raw(w.ws.image, w.ws, w.raw_vec);
    return project(w.raw_vec);
}

std::vector<float> DsiftVladExtractor::describe_rgb(const RgbImage& frame) const {
    return describe_rgb(frame, nullptr);
}

std::vector<float> DsiftVladExtractor::describe_rgb(const RgbImage& frame, FrameDetail* detail) const {
    ThreadWork& w = thread_work();
    // With a null `detail`, raw skips the point work and only the vector is made.
    raw(frame, w.ws, w.raw_vec, detail);
    return project(w.raw_vec);
}

std::optional<FramePoints> DsiftVladExtractor::detail_points(const FrameDetail& detail) const {
    // Needs nothing left in the workspace by describe_rgb, so it may run later or on another
    // thread.
    return frame_points(detail, thread_work().ws);
}

}  // namespace ostrel::core::features
