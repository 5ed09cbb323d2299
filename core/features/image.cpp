/*
 * Resamples float image planes by area averaging, blurs them and reduces colour to luma. Resizing
 * and blurring work one axis at a time, so the cost per pixel grows with the sum of the two kernel
 * lengths and not their product. Both resizers take one weight table per axis from area_weights,
 * fill a scratch plane of new width and old height, then add its weighted rows into the output.
 * These sums start from the zeros that Plane::reset leaves. Forms with scratch parameters let a
 * caller keep buffers between frames.
 */
#include "core/features/image.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::core::features {

namespace {

// Area-averaging weights of one axis: output i covers input
// [i * n_in / n_out, (i + 1) * n_in / n_out).
struct AxisWeights {
    std::vector<int> first;               // first input index per output
    std::vector<std::vector<float>> w;    // weights from `first` on, summing to 1
};

// For 5 inputs and 2 outputs the scale is 2.5: output 0 covers [0, 2.5) and gets weights 0.4, 0.4,
// 0.2 from index 0, output 1 gets 0.2, 0.4, 0.4 from index 2. When enlarging, an output inside a
// single input pixel just copies it.
AxisWeights area_weights(int n_in, int n_out) {
    AxisWeights a;
    a.first.resize(static_cast<std::size_t>(n_out));
    a.w.resize(static_cast<std::size_t>(n_out));
    const double scale = double(n_in) / n_out;
    for (int i = 0; i < n_out; ++i) {
        const double lo = i * scale, hi = (i + 1) * scale;
        const int first = std::min(n_in - 1, int(std::floor(lo)));
        // The upper bound is exclusive, hence ceil - 1: hi = 5.0 ends at index 4, hi = 2.5 at
        // index 2. The clamps keep rounding in i * scale from pointing past the last input.
        const int last = std::min(n_in - 1, std::max(first, int(std::ceil(hi)) - 1));
        auto& w = a.w[static_cast<std::size_t>(i)];
        a.first[static_cast<std::size_t>(i)] = first;
        double total = 0;
        for (int k = first; k <= last; ++k) {
            const double ov = std::min(hi, double(k + 1)) - std::max(lo, double(k));
            w.push_back(float(std::max(0.0, ov)));
            total += std::max(0.0, ov);
        }
        // Weights summing to 1 keep a flat area at its value for every scale; equal shares avoid
        // dividing by a zero total.
        for (auto& x : w) x = total > 0 ? float(x / total) : 1.0f / float(w.size());
    }
    return a;
}

}  // namespace

void resize_rgb(const RgbImage& img, int w, int h, std::array<Plane, 3>& out, std::array<Plane, 3>& tmp) {
    const AxisWeights ax = area_weights(img.width, w);
    const AxisWeights ay = area_weights(img.height, h);
    // Horizontal pass per input row into three planes of img.height x w.
    for (auto& t : tmp) t.reset(w, img.height);
    // Bytes become 0..1 in the horizontal pass, so the vertical pass only has to add.
    constexpr float inv = 1.0f / 255.0f;
    for (int y = 0; y < img.height; ++y) {
        const std::uint8_t* src = img.rgb.data() + static_cast<std::size_t>(y) * img.width * 3;
        float* r = tmp[0].row(y);
        float* g = tmp[1].row(y);
        float* b = tmp[2].row(y);
        for (int x = 0; x < w; ++x) {
            const auto& wt = ax.w[static_cast<std::size_t>(x)];
            const std::uint8_t* s = src + static_cast<std::size_t>(ax.first[static_cast<std::size_t>(x)]) * 3;
            float sr = 0, sg = 0, sb = 0;
            for (std::size_t k = 0; k < wt.size(); ++k) {
                sr += wt[k] * s[3 * k];
                sg += wt[k] * s[3 * k + 1];
                sb += wt[k] * s[3 * k + 2];
            }
            r[x] = sr * inv;
            g[x] = sg * inv;
            b[x] = sb * inv;
        }
    }
    for (auto& o : out) o.reset(w, h);
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < h; ++y) {
            float* dst = out[c].row(y);
            const auto& wt = ay.w[static_cast<std::size_t>(y)];
            const int first = ay.first[static_cast<std::size_t>(y)];
            // Source rows form the outer loop and x the inner one, so memory is walked in order.
            for (std::size_t k = 0; k < wt.size(); ++k) {
                const float* s = tmp[c].row(first + int(k));
                const float f = wt[k];
                for (int x = 0; x < w; ++x) dst[x] += f * s[x];
            }
        }
    }
}

// `tmp` must be a different plane from `in` and `out`: it is cleared before `in` is read, and
// `out` is cleared while `tmp` is still needed.
void resize_plane(const Plane& in, int w, int h, Plane& out, Plane& tmp) {
    const AxisWeights ax = area_weights(in.width, w);
    const AxisWeights ay = area_weights(in.height, h);
    tmp.reset(w, in.height);
    for (int y = 0; y < in.height; ++y) {
        const float* src = in.row(y);
        float* dst = tmp.row(y);
        for (int x = 0; x < w; ++x) {
            const auto& wt = ax.w[static_cast<std::size_t>(x)];
            const float* s = src + ax.first[static_cast<std::size_t>(x)];
            float sum = 0;
            for (std::size_t k = 0; k < wt.size(); ++k) sum += wt[k] * s[k];
            dst[x] = sum;
        }
    }
    out.reset(w, h);
    for (int y = 0; y < h; ++y) {
        float* dst = out.row(y);
        const auto& wt = ay.w[static_cast<std::size_t>(y)];
        const int first = ay.first[static_cast<std::size_t>(y)];
        for (std::size_t k = 0; k < wt.size(); ++k) {
            const float* s = tmp.row(first + int(k));
            const float f = wt[k];
            for (int x = 0; x < w; ++x) dst[x] += f * s[x];
        }
    }
}

std::array<Plane, 3> resize_rgb(const RgbImage& img, int w, int h) {
    std::array<Plane, 3> out, tmp;
    resize_rgb(img, w, h, out, tmp);
    return out;
}

// The size comes from the first plane, so the other two must hold at least as many pixels. `out`
// must not be one of the inputs, because reset zeroes it first.
void luma(const std::array<Plane, 3>& rgb, Plane& out) {
    out.reset(rgb[0].width, rgb[0].height);
    const std::size_t n = out.px.size();
    for (std::size_t i = 0; i < n; ++i)
        out.px[i] = 0.299f * rgb[0].px[i] + 0.587f * rgb[1].px[i] + 0.114f * rgb[2].px[i];
}

Plane luma(const std::array<Plane, 3>& rgb) {
    Plane out;
    luma(rgb, out);
    return out;
}

void gaussian_blur(Plane& p, float sigma) {
    Plane tmp;
    gaussian_blur(p, sigma, tmp);
}

// The result ends up in `p`; `out` is only scratch and is left holding the horizontally blurred
// picture. An early return changes neither.
void gaussian_blur(Plane& p, float sigma, Plane& out) {
    if (sigma <= 0 || p.width == 0 || p.height == 0) return;
    // Three standard deviations each way: sigma 1 gives r = 3 and 7 taps, sigma 0.2 gives r = 1
    // and 3 taps.
    const int r = std::max(1, int(std::ceil(3.0f * sigma)));
    std::vector<float> k(static_cast<std::size_t>(2 * r + 1));
    float total = 0;
    for (int i = -r; i <= r; ++i) total += k[static_cast<std::size_t>(i + r)] = std::exp(-0.5f * i * i / (sigma * sigma));
    // The cut-off tails would otherwise darken the picture slightly.
    for (auto& x : k) x /= total;

    const int w = p.width, h = p.height;
    // Horizontal: pad each row by r repeated edge pixels, then a plain loop.
    std::vector<float> padded(static_cast<std::size_t>(w + 2 * r));
    for (int y = 0; y < h; ++y) {
        float* row = p.row(y);
        for (int x = 0; x < r; ++x) {
            padded[static_cast<std::size_t>(x)] = row[0];
            padded[static_cast<std::size_t>(w + r + x)] = row[w - 1];
        }
        std::copy(row, row + w, padded.begin() + r);
        std::fill(row, row + w, 0.0f);
        // padded[x + t] is pixel x + t - r, so t = r is the centre tap. The row could be zeroed
        // above because its old values now live in `padded`.
        for (int t = 0; t <= 2 * r; ++t) {
            const float f = k[static_cast<std::size_t>(t)];
            const float* s = padded.data() + t;
            for (int x = 0; x < w; ++x) row[x] += f * s[x];
        }
    }
    // Vertical: whole rows at a time, edge rows repeated.
    out.reset(w, h);
    for (int y = 0; y < h; ++y) {
        float* dst = out.row(y);
        for (int t = -r; t <= r; ++t) {
            const float* s = p.row(std::clamp(y + t, 0, h - 1));
            const float f = k[static_cast<std::size_t>(t + r)];
            for (int x = 0; x < w; ++x) dst[x] += f * s[x];
        }
    }
    // Exchanges the buffers instead of copying pixels.
    std::swap(p, out);
}

// Scaling both sides by the root of the area ratio keeps the aspect: 1600 x 900 at 14400 pixels
// gives s = 0.1 and 160 x 90. With min_side 100 it becomes 160 x 100, so the minimum wins over the
// aspect. Both input sides must be positive; small images are scaled up.
std::pair<int, int> working_size(int width, int height, long pixels, int min_side) {
    const double s = std::sqrt(double(pixels) / (double(width) * height));
    const int w = std::max(min_side, int(std::lround(width * s)));
    const int h = std::max(min_side, int(std::lround(height * s)));
    return {w, h};
}

}  // namespace ostrel::core::features
