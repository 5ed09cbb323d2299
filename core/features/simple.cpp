/*
 * Computes a fixed-length global descriptor from one JPEG in two passes over the pixels. The first
 * fills the colour layout and the HSV histogram and stores the luma of each pixel; the second
 * takes gradients from that stored luma, as it needs the neighbours on all sides. Each block is
 * accumulated in its own range of the output vector and scaled to its weight at the end, so no
 * block dominates through its raw magnitude.
 */
#include "core/features/simple.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "core/features/jpeg.hpp"

namespace ostrel::core::features {

namespace {

// Vector layout (D = 392), each block L2-normalised, then weighted:
//   [  0, 192)  8x8 colour layout: box means of L, a, b (opponent colour,
//               0..1 scale) on an 8x8 grid over the frame, cell-major;
//               weight 1.0
//   [192, 264)  HSV histogram, 8 hue x 3 saturation x 3 value bins, square
//               roots of the pixel shares; weight 1.0
//   [264, 392)  gradient orientation energy: 4x4 grid x 8 unsigned
//               orientations (magnitude-weighted, linear between the two
//               nearest orientation bins); weight 1.0
constexpr int LAYOUT = 8, HUE = 8, SAT = 3, VAL = 3, GRID = 4, ORI = 8;
constexpr int LAYOUT_OFF = 0, HIST_OFF = LAYOUT * LAYOUT * 3;
constexpr int GRAD_OFF = HIST_OFF + HUE * SAT * VAL;
constexpr int DIM = GRAD_OFF + GRID * GRID * ORI;
constexpr float W_LAYOUT = 1.0f, W_HIST = 1.0f, W_GRAD = 1.0f;

// An all-zero block stays zero instead of dividing by zero, as happens to the gradient block of a
// uniformly coloured image.
void normalise(float* v, int n, float weight) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += double(v[i]) * v[i];
    const float k = s > 0 ? weight / float(std::sqrt(s)) : 0.0f;
    for (int i = 0; i < n; ++i) v[i] *= k;
}

}  // namespace

int SimpleExtractor::dim() const { return DIM; }

// Fixed text, not built from the constants above: a change to the layout or the arithmetic needs a
// new string here.
std::string SimpleExtractor::version() const { return "simple-lay8-hsv72-go4x8-v1"; }

std::vector<float> SimpleExtractor::describe(const std::filesystem::path& image) const {
    const RgbImage img = decode_jpeg(image, 64);
    const int w = img.width, h = img.height;
    std::vector<float> out(DIM, 0.0f);
    std::vector<float> gray(static_cast<std::size_t>(w) * h);
    std::array<float, LAYOUT * LAYOUT> count{};

    for (int y = 0; y < h; ++y) {
        // Integer scaling stays below LAYOUT for every row: with h = 100, row 99 gives 792 / 100 =
        // 7. Cells may differ by a row or column, hence the pixel count per cell.
        const int cy = y * LAYOUT / h;
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = &img.rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            const float r = p[0] / 255.0f, g = p[1] / 255.0f, b = p[2] / 255.0f;
            const float lum = 0.299f * r + 0.587f * g + 0.114f * b;
            gray[static_cast<std::size_t>(y) * w + x] = lum;
            const int cell = cy * LAYOUT + x * LAYOUT / w;
            float* lay = &out[LAYOUT_OFF + cell * 3];
            lay[0] += lum;
            // Both colour channels are zero for grey and range from -0.5 to 0.5.
            lay[1] += 0.5f * (r - g);
            lay[2] += 0.25f * (r + g) - 0.5f * b;
            count[cell] += 1.0f;

            const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
            const float d = mx - mn;
            float hue = 0.0f;
            // Hue is measured in sixths of the circle, and greys keep 0. For r = 1, g = 0, b = 0.5
            // it is -0.5, wraps to 5.5 and falls into bin 7.
            if (d > 1e-6f) {
                if (mx == r) hue = (g - b) / d;
                else if (mx == g) hue = 2.0f + (b - r) / d;
                else hue = 4.0f + (r - g) / d;
                hue = hue < 0 ? hue + 6.0f : hue;
            }
            const float sat = mx > 1e-6f ? d / mx : 0.0f;
            const int hb = std::min(HUE - 1, int(hue / 6.0f * HUE));
            // Full saturation gives exactly SAT, one past the last bin, so the top end is folded
            // back; the same holds for value.
            const int sb = std::min(SAT - 1, int(sat * SAT));
            const int vb = std::min(VAL - 1, int(mx * VAL));
            out[HIST_OFF + (hb * SAT + sb) * VAL + vb] += 1.0f;
        }
    }
    // Images narrower or lower than the grid leave cells without pixels; the floor of 1 keeps
    // those at zero.
    for (int c = 0; c < LAYOUT * LAYOUT; ++c)
        for (int k = 0; k < 3; ++k) out[LAYOUT_OFF + c * 3 + k] /= std::max(1.0f, count[c]);
    const float npx = float(w) * h;
    for (int i = 0; i < HUE * SAT * VAL; ++i) out[HIST_OFF + i] = std::sqrt(out[HIST_OFF + i] / npx);

    constexpr float PI = std::numbers::pi_v<float>;
    // Border pixels are left out because the central differences read one pixel to each side.
    for (int y = 1; y + 1 < h; ++y) {
        const int cy = y * GRID / h;
        for (int x = 1; x + 1 < w; ++x) {
            const float* g = &gray[static_cast<std::size_t>(y) * w + x];
            const float gx = g[1] - g[-1];
            const float gy = g[w] - g[-w];
            const float mag = std::sqrt(gx * gx + gy * gy);
            if (mag <= 0) continue;
            float a = std::atan2(gy, gx);
            // Folds opposite directions together, so a dark-to-light edge counts like a
            // light-to-dark one.
            if (a < 0) a += PI;
            // Bin centres lie at half steps, so pos runs from -0.5 to 7.5. An angle of 0 gives b0
            // = -1 and f = 0.5, and the modulo below splits the magnitude evenly between bins 7
            // and 0.
            const float pos = a / PI * ORI - 0.5f;
            const int b0 = int(std::floor(pos));
            const float f = pos - float(b0);
            float* cell = &out[GRAD_OFF + (cy * GRID + x * GRID / w) * ORI];
            cell[(b0 + ORI) % ORI] += mag * (1.0f - f);
            cell[(b0 + 1) % ORI] += mag * f;
        }
    }
    normalise(&out[LAYOUT_OFF], HIST_OFF - LAYOUT_OFF, W_LAYOUT);
    normalise(&out[HIST_OFF], GRAD_OFF - HIST_OFF, W_HIST);
    normalise(&out[GRAD_OFF], DIM - GRAD_OFF, W_GRAD);
    return out;
}

}  // namespace ostrel::core::features
