#include "core/features/dsift.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace ostrel::core::features {

namespace {

constexpr int ORI = 8;

// Orientation channels are stored interleaved, 8 floats per pixel
// ([y][x][o]), so filters run 8 channels per vector operation and a cell of a
// descriptor is one contiguous read.

// Triangular filter of half-width b along x then y (zero outside the image),
// in place on `ch` (w x h pixels of 8 channels): each output is a cell's
// bilinearly weighted sum around that pixel. The triangle (b - |t|) / b,
// |t| < b, is two box filters of length b, each a difference of running
// sums. `acc` holds (h + 1) * (w + 1) * 8 floats of scratch.
void triangle_filter(float* ch, int w, int h, int b, float* acc) {
    const float scale = 1.0f / float(b);
    // Horizontal, one row at a time: box over [x, x + b - 1], then box over
    // [x - b + 1, x] of that.
    for (int y = 0; y < h; ++y) {
        float* row = ch + static_cast<std::size_t>(y) * w * ORI;
        float* s = acc;  // (w + 1) x 8 running sums
        for (int o = 0; o < ORI; ++o) s[o] = 0;
        for (int x = 0; x < w; ++x)
            for (int o = 0; o < ORI; ++o) s[(x + 1) * ORI + o] = s[x * ORI + o] + row[x * ORI + o];
        for (int x = 0; x < w; ++x) {
            const int hi = std::min(w, x + b);
            for (int o = 0; o < ORI; ++o) row[x * ORI + o] = s[hi * ORI + o] - s[x * ORI + o];
        }
        for (int x = 0; x < w; ++x)
            for (int o = 0; o < ORI; ++o) s[(x + 1) * ORI + o] = s[x * ORI + o] + row[x * ORI + o];
        for (int x = 0; x < w; ++x) {
            const int lo = std::max(0, x - b + 1);
            for (int o = 0; o < ORI; ++o) row[x * ORI + o] = (s[(x + 1) * ORI + o] - s[lo * ORI + o]) * scale;
        }
    }
    // Vertical, whole rows at a time: acc row y = sum of rows < y.
    const std::size_t stride = static_cast<std::size_t>(w) * ORI;
    for (int pass = 0; pass < 2; ++pass) {
        std::fill(acc, acc + stride, 0.0f);
        for (int y = 0; y < h; ++y) {
            const float* src = ch + y * stride;
            const float* prev = acc + y * stride;
            float* dst = acc + (y + 1) * stride;
            for (std::size_t i = 0; i < stride; ++i) dst[i] = prev[i] + src[i];
        }
        for (int y = 0; y < h; ++y) {
            // First pass: box over [y, y + b - 1]; second: over [y - b + 1, y].
            const float* hi = acc + static_cast<std::size_t>(pass == 0 ? std::min(h, y + b) : y + 1) * stride;
            const float* lo = acc + static_cast<std::size_t>(pass == 0 ? y : std::max(0, y - b + 1)) * stride;
            float* dst = ch + y * stride;
            const float k = pass == 0 ? 1.0f : scale;
            for (std::size_t i = 0; i < stride; ++i) dst[i] = (hi[i] - lo[i]) * k;
        }
    }
}

// Splits the gradient of every pixel over the 8 orientation channels: the
// channel of orientation o gets mag * max(0, 1 - d), d the circular distance
// of the gradient angle from o in bin units (linear interpolation between
// the two nearest bins). atan2 is a branch-free approximation (error below
// 1e-4 rad) so the loops vectorise. `pos` and `mag` hold w floats each.
void orientation_channels(const Plane& img, float* ch, float* mag, float* pos) {
    const int w = img.width, h = img.height;
    constexpr float PI = std::numbers::pi_v<float>;
    for (int y = 0; y < h; ++y) {
        const float* up = img.row(std::max(0, y - 1));
        const float* dn = img.row(std::min(h - 1, y + 1));
        const float* r = img.row(y);
        for (int x = 0; x < w; ++x) {
            const float gx = 0.5f * (r[std::min(w - 1, x + 1)] - r[std::max(0, x - 1)]);
            const float gy = 0.5f * (dn[x] - up[x]);
            mag[x] = std::sqrt(gx * gx + gy * gy);
            // atan2 in [0, 2 pi): octant reduction and a minimax polynomial.
            const float ax = std::abs(gx), ay = std::abs(gy);
            const float mx = std::max(ax, ay), mn = std::min(ax, ay);
            const float t = mx > 0 ? mn / mx : 0.0f;
            const float t2 = t * t;
            float a = t * (0.99997726f + t2 * (-0.33262347f + t2 * (0.19354346f + t2 * (-0.11643287f + t2 * (0.05265332f + t2 * -0.01172120f)))));
            a = ay > ax ? PI / 2 - a : a;
            a = gx < 0 ? PI - a : a;
            a = gy < 0 ? 2 * PI - a : a;
            pos[x] = a * (ORI / (2 * PI));
        }
        float* dst = ch + static_cast<std::size_t>(y) * w * ORI;
        for (int x = 0; x < w; ++x)
            for (int o = 0; o < ORI; ++o) {
                float d = std::abs(pos[x] - float(o));
                d = std::min(d, float(ORI) - d);
                dst[x * ORI + o] = mag[x] * std::max(0.0f, 1.0f - d);
            }
    }
}

// Normalises in place; gives the length before.
float root_sift(float* d) {
    float n2 = 0;
    for (int i = 0; i < SIFT_DIM; ++i) n2 += d[i] * d[i];
    if (n2 <= 1e-20f) {
        std::fill(d, d + SIFT_DIM, 0.0f);
        return 0.0f;
    }
    const float length = std::sqrt(n2);
    float inv = 1.0f / std::sqrt(n2);
    n2 = 0;
    for (int i = 0; i < SIFT_DIM; ++i) {
        d[i] = std::min(d[i] * inv, 0.2f);
        n2 += d[i] * d[i];
    }
    inv = 1.0f / std::sqrt(n2);
    float l1 = 0;
    for (int i = 0; i < SIFT_DIM; ++i) l1 += d[i] *= inv;
    const float il1 = 1.0f / l1;
    for (int i = 0; i < SIFT_DIM; ++i) d[i] = std::sqrt(d[i] * il1);
    return length;
}

}  // namespace

SiftMatrix dense_sift(const Plane& gray, const DsiftParams& params) {
    DsiftScratch scratch;
    SiftMatrix out;
    dense_sift(gray, params, scratch, out);
    return out;
}

void dense_sift(const Plane& gray, const DsiftParams& params, DsiftScratch& scratch, SiftMatrix& out,
                std::vector<SiftPoint>* points) {
    const int w = gray.width, h = gray.height;
    // Grid positions per bin size, to size the result once.
    struct Pass {
        int b, x0, nx, y0, ny;
    };
    std::vector<Pass> passes;
    long total = 0;
    for (int b : params.bin_sizes) {
        // A descriptor spans 4 cells; its cell centres lie at cx + (i - 1.5) b.
        const int lo = 2 * b;
        const int nx = w - 2 * b >= lo ? (w - 2 * b - lo) / params.step + 1 : 0;
        const int ny = h - 2 * b >= lo ? (h - 2 * b - lo) / params.step + 1 : 0;
        passes.push_back({b, lo, nx, lo, ny});
        total += long(nx) * ny;
    }
    out.resize(total, SIFT_DIM);
    if (points) points->resize(static_cast<std::size_t>(total));
    if (total == 0) return;

    // Gaussian descriptor window, sigma = half the descriptor width, taken
    // at the cell centres.
    std::array<float, 16> window{};
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            const float dx = i - 1.5f, dy = j - 1.5f;
            window[static_cast<std::size_t>(j * 4 + i)] = std::exp(-(dx * dx + dy * dy) / 8.0f);
        }

    // Scratch for all passes, allocated once.
    const std::size_t npx = static_cast<std::size_t>(w) * h;
    auto& chan = scratch.chan;
    auto& acc = scratch.acc;
    auto& line = scratch.line;
    chan.resize(npx * ORI);
    acc.resize(static_cast<std::size_t>(std::max(h + 1, 2)) * std::max(w + 1, 2) * ORI);
    line.resize(2 * static_cast<std::size_t>(w));
    long row_out = 0;
    for (const Pass& pass : passes) {
        if (pass.nx == 0 || pass.ny == 0) continue;
        Plane& img = scratch.blurred;
        img.width = w;
        img.height = h;
        img.px.assign(gray.px.begin(), gray.px.end());
        const float sigma = std::sqrt(std::max(0.0f, std::pow(pass.b / params.magnif, 2.0f) - 0.25f));
        gaussian_blur(img, sigma, scratch.blur_tmp);
        orientation_channels(img, chan.data(), line.data(), line.data() + w);
        triangle_filter(chan.data(), w, h, pass.b, acc.data());

        const int half = pass.b * 3 / 2;  // 1.5 b: integer for even b
        for (int gy = 0; gy < pass.ny; ++gy) {
            const int cy = pass.y0 + gy * params.step;
            for (int gx = 0; gx < pass.nx; ++gx, ++row_out) {
                const int cx = pass.x0 + gx * params.step;
                float* d = out.row(row_out).data();
                for (int j = 0; j < 4; ++j) {
                    const int py = cy - half + j * pass.b;
                    for (int i = 0; i < 4; ++i) {
                        const int px = cx - half + i * pass.b;
                        const float wgt = window[static_cast<std::size_t>(j * 4 + i)];
                        const float* c = chan.data() + (static_cast<std::size_t>(py) * w + px) * ORI;
                        for (int o = 0; o < ORI; ++o) d[(j * 4 + i) * ORI + o] = wgt * c[o];
                    }
                }
                const float strength = root_sift(d);
                if (points) (*points)[static_cast<std::size_t>(row_out)] = {float(cx), float(cy), pass.b, strength};
            }
        }
    }
}

}  // namespace ostrel::core::features
