/*
 * Makes training images in two ways, by running ffmpeg's synthetic sources and decoding the JPEG
 * files they leave, and by painting shapes into float planes; it also turns an image into a
 * changed version of itself. The painted and changed images take one path: three planes with
 * colours around 0 to 1, a blur, added noise, then rounding to interleaved bytes. Random choices
 * come from the caller's generator, which each call advances, so the order of calls affects later
 * images.
 */
#include "tools/synth.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include "core/features/image.hpp"

namespace ostrel::tools {

namespace fs = std::filesystem;
using ostrel::core::features::Plane;

namespace {

// The upper end is left out and lo may equal hi, which gives lo; a zero range in AugmentRange
// therefore switches its change off.
float uni(std::mt19937& rng, float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
// Both ends can be drawn, unlike in uni.
int uint_in(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// Runs a program found on PATH with `args`, output discarded; its exit status.
int run_quiet(const std::vector<std::string>& args) {
    // posix_spawnp wants writable, null-terminated strings, so argv points into a private copy of
    // the arguments. The copy must not change while argv is in use.
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only descriptor 1 is redirected; error messages still reach this process's own stderr.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    // A program ended by a signal has no exit status and gives -1, as do a failed start and a
    // failed wait, so callers need only test for zero.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Adding 0.5 before the cast rounds to nearest, and clamping first keeps overshoot from wrapping:
// 0.5 becomes 128, 1.2 becomes 255 and -0.1 becomes 0.
std::uint8_t to8(float v) { return std::uint8_t(std::clamp(v * 255.0f + 0.5f, 0.0f, 255.0f)); }

}  // namespace

// Runs ffmpeg once per source and gathers the frames source by source. The select filter passes
// frames 0, 3, 6 and so on, its comma escaped so that ffmpeg does not take it for the end of the
// filter, and vfr keeps the gaps from being filled with repeats. The first source that fails ends
// the whole call with an exception.
std::vector<RgbImage> ffmpeg_frames(const fs::path& scratch, int per_source, int w, int h, std::mt19937& rng) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    // The life colours are drawn from 100000 to 999999 so that they have the six digits #RRGGBB
    // needs; with decimal digits only, no channel exceeds 0x99.
    const std::vector<std::string> sources = {
        "testsrc2=size=" + size + ":rate=1",
        "mandelbrot=size=" + size + ":rate=1:start_scale=" + std::to_string(uni(rng, 0.5f, 3.0f)) +
            ":end_scale=" + std::to_string(uni(rng, 1e-4f, 0.05f)) + ":end_pts=" + std::to_string(per_source * 2),
        "life=size=" + size + ":rate=1:mold=" + std::to_string(uint_in(rng, 0, 20)) + ":ratio=" +
            std::to_string(uni(rng, 0.05f, 0.6f)) + ":seed=" + std::to_string(uint_in(rng, 1, 1 << 30)) +
            ":death_color=#" + std::to_string(uint_in(rng, 100000, 999999)) + ":life_color=#" +
            std::to_string(uint_in(rng, 100000, 999999)),
        "cellauto=size=" + size + ":rate=1:rule=" + std::to_string(uint_in(rng, 1, 255)) + ":seed=" +
            std::to_string(uint_in(rng, 1, 1 << 30)) + ":scroll=1",
    };
    std::vector<RgbImage> out;
    int k = 0;
    for (const auto& src : sources) {
        // Each source gets its own folder because the file names repeat. Every entry found there
        // is decoded, so scratch must not bring along src folders with other files.
        const fs::path dir = scratch / ("src" + std::to_string(k++));
        fs::create_directories(dir);
        // Frames spread over time so successive ones differ.
        const int rc = run_quiet(
            {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", src, "-vf",
             "select=not(mod(n\\,3))", "-fps_mode", "vfr", "-frames:v", std::to_string(per_source), "-qscale:v",
             "2", (dir / "f_%04d.jpg").string()});
        if (rc != 0) throw std::runtime_error("ffmpeg failed for " + src);
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
        // Directory order is unspecified; the zero-padded numbers make name order the frame order
        // up to 9999 frames.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) out.push_back(ostrel::core::features::decode_jpeg(f, 1 << 20));
    }
    return out;
}

// Paints a gradient, then 5 to 40 shapes in turn, later ones covering earlier ones. Width and
// height must be at least 6, since the half-sizes are drawn between 2 and a third of each.
RgbImage random_shapes(int w, int h, std::mt19937& rng) {
    std::array<Plane, 3> c{Plane(w, h), Plane(w, h), Plane(w, h)};
    // Background: a linear gradient between two random colours.
    const float ga = uni(rng, 0, 2 * std::numbers::pi_v<float>);
    const float gx = std::cos(ga), gy = std::sin(ga);
    float c0[3], c1[3];
    for (int i = 0; i < 3; ++i) c0[i] = uni(rng, 0, 1), c1[i] = uni(rng, 0, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The projected offset is at most (w + h) / 2, so t stays within 0 to 1 apart from
            // rounding. A horizontal gradient on a 100 x 100 image starts at 0.5 - 50 / 200 =
            // 0.25, so only the middle of the ramp shows.
            const float t = std::clamp(0.5f + ((x - w / 2.0f) * gx + (y - h / 2.0f) * gy) / float(w + h), 0.0f, 1.0f);
            for (int i = 0; i < 3; ++i) c[static_cast<std::size_t>(i)].row(y)[x] = c0[i] + t * (c1[i] - c0[i]);
        }
    const int shapes = uint_in(rng, 5, 40);
    for (int s = 0; s < shapes; ++s) {
        float col[3];
        for (float& v : col) v = uni(rng, 0, 1);
        const int kind = uint_in(rng, 0, 3);
        const float cx = uni(rng, 0, float(w)), cy = uni(rng, 0, float(h));
        const float rx = uni(rng, 2, w / 3.0f), ry = uni(rng, 2, h / 3.0f);
        const float ang = uni(rng, 0, std::numbers::pi_v<float>);
        const float ca = std::cos(ang), sa = std::sin(ang);
        const float tex = uni(rng, 0, 0.3f);  // per-shape texture strength
        // Radians per pixel: 0.05 repeats about every 126 pixels, 0.8 about every 8. The stripes
        // of kind 3 use the same value.
        const float freq = uni(rng, 0.05f, 0.8f);
        // At any angle a shape reaches no further than sqrt(rx² + ry²) from its centre, which rx +
        // ry exceeds, so this box cuts nothing off.
        const int x0 = std::max(0, int(cx - rx - ry)), x1 = std::min(w - 1, int(cx + rx + ry));
        const int y0 = std::max(0, int(cy - rx - ry)), y1 = std::min(h - 1, int(cy + rx + ry));
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                const float dx = x - cx, dy = y - cy;
                // The offset in the shape's own axes, so that the tests and the texture below turn
                // with it.
                const float u = dx * ca + dy * sa, v = -dx * sa + dy * ca;
                bool in = false;
                if (kind == 0) in = std::abs(u) < rx && std::abs(v) < ry;                 // rectangle
                else if (kind == 1) in = (u * u) / (rx * rx) + (v * v) / (ry * ry) < 1;  // ellipse
                else if (kind == 2) in = std::abs(v) < std::max(1.0f, ry / 10) && std::abs(u) < rx;  // line
                else in = std::abs(u) < rx && std::abs(v) < ry && std::sin(u * freq) > 0;  // stripes
                if (!in) continue;
                // The same amount goes to all three channels, a pattern of light and dark that may
                // leave 0 to 1; to8 clips it at the end.
                const float t = tex * std::sin(u * freq) * std::cos(v * freq);
                for (int i = 0; i < 3; ++i) c[static_cast<std::size_t>(i)].row(y)[x] = col[i] + t;
            }
    }
    // Smooth a little, then add noise at a random level.
    const float sigma = uni(rng, 0, 1.5f), noise = uni(rng, 0, 0.06f);
    std::normal_distribution<float> nd(0, 1);
    RgbImage out;
    out.width = w;
    out.height = h;
    out.rgb.resize(static_cast<std::size_t>(w) * h * 3);
    // Blurring comes before the noise, which would otherwise be smoothed away with the edges.
    for (int i = 0; i < 3; ++i) ostrel::core::features::gaussian_blur(c[static_cast<std::size_t>(i)], sigma);
    for (std::size_t p = 0; p < static_cast<std::size_t>(w) * h; ++p)
        for (int i = 0; i < 3; ++i) out.rgb[p * 3 + static_cast<std::size_t>(i)] = to8(c[static_cast<std::size_t>(i)].px[p] + noise * nd(rng));
    return out;
}

// Shift keeps its default of 1, which lets the crop lie anywhere it fits. A field added to
// AugmentRange with a non-zero default must be zeroed here too.
AugmentRange crop_only(float zoom) {
    AugmentRange r{};
    r.zoom = zoom;
    r.rotate_deg = r.brightness = r.contrast = r.hue_deg = r.saturation = r.blur = r.noise = r.occluder = 0;
    return r;
}

// Works backwards: for each output pixel it finds the point in the source and blends the four
// pixels around it, so the result has no holes. The image must hold width x height x 3 bytes.
RgbImage augment(const RgbImage& img, std::mt19937& rng, const AugmentRange& r) {
    const int w = img.width, h = img.height;
    const float zoom = 1.0f + uni(rng, 0, r.zoom);
    const float ang = uni(rng, -r.rotate_deg, r.rotate_deg) * std::numbers::pi_v<float> / 180.0f;
    // The crop (in source pixels) is w/zoom x h/zoom; its centre may move as
    // far as the crop stays inside the frame (scaled by `shift`).
    const float cw = w / zoom, ch = h / zoom;
    // With w = 200, zoom 1.25 and shift 1, the crop is 160 wide and mx is 20, so its centre lies
    // between 80 and 120 and its edges stay within 0 to 200.
    const float mx = (w - cw) / 2 * r.shift, my = (h - ch) / 2 * r.shift;
    const float ccx = w / 2.0f + uni(rng, -mx, mx), ccy = h / 2.0f + uni(rng, -my, my);
    // Dividing by zoom makes one output pixel a step of 1 / zoom source pixels.
    const float ca = std::cos(ang) / zoom, sa = std::sin(ang) / zoom;

    const float bright = uni(rng, -r.brightness, r.brightness);
    const float contrast = 1.0f + uni(rng, -r.contrast, r.contrast);
    const float sat = 1.0f + uni(rng, -r.saturation, r.saturation);
    const float hue = uni(rng, -r.hue_deg, r.hue_deg) * std::numbers::pi_v<float> / 180.0f;
    // Hue rotation about the grey axis (YIQ-style chroma rotation).
    const float ch_c = std::cos(hue), ch_s = std::sin(hue);

    std::array<Plane, 3> c{Plane(w, h), Plane(w, h), Plane(w, h)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float dx = x - w / 2.0f, dy = y - h / 2.0f;
            float sx = ccx + dx * ca - dy * sa, sy = ccy + dx * sa + dy * ca;
            // Rotation can carry the corners of the crop outside the frame; there the border
            // pixels are repeated.
            sx = std::clamp(sx, 0.0f, float(w - 1)), sy = std::clamp(sy, 0.0f, float(h - 1));
            // Stopping at w - 2 leaves a right-hand neighbour: for w = 200 and sx = 199, x0 is 198
            // and fx is 1, which reads the last column. An image one pixel wide uses column 0
            // twice.
            const int x0 = std::min(int(sx), w - 2 < 0 ? 0 : w - 2), y0 = std::min(int(sy), h - 2 < 0 ? 0 : h - 2);
            const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
            const float fx = sx - x0, fy = sy - y0;
            float rgb[3];
            for (int i = 0; i < 3; ++i) {
                auto px = [&](int xx, int yy) { return img.rgb[(static_cast<std::size_t>(yy) * w + xx) * 3 + static_cast<std::size_t>(i)] / 255.0f; };
                rgb[i] = (1 - fy) * ((1 - fx) * px(x0, y0) + fx * px(x1, y0)) + fy * ((1 - fx) * px(x0, y1) + fx * px(x1, y1));
            }
            const float Y = 0.299f * rgb[0] + 0.587f * rgb[1] + 0.114f * rgb[2];
            const float I = 0.596f * rgb[0] - 0.274f * rgb[1] - 0.322f * rgb[2];
            const float Q = 0.211f * rgb[0] - 0.523f * rgb[1] + 0.312f * rgb[2];
            const float I2 = sat * (I * ch_c - Q * ch_s), Q2 = sat * (I * ch_s + Q * ch_c);
            // Contrast pivots on mid-grey: Y = 0.7 with contrast 1.2 and bright 0.1 gives 0.2 *
            // 1.2 + 0.5 + 0.1 = 0.84.
            const float Y2 = (Y - 0.5f) * contrast + 0.5f + bright;
            c[0].row(y)[x] = Y2 + 0.956f * I2 + 0.621f * Q2;
            c[1].row(y)[x] = Y2 - 0.272f * I2 - 0.647f * Q2;
            c[2].row(y)[x] = Y2 - 1.106f * I2 + 1.703f * Q2;
        }
    // Painted before the blur and noise, so that the rectangle's edges and surface get the same
    // treatment as the picture.
    if (uni(rng, 0, 1) < r.occluder) {
        const int ow = uint_in(rng, w / 10, w / 3), oh = uint_in(rng, h / 10, h / 3);
        const int ox = uint_in(rng, 0, w - ow), oy = uint_in(rng, 0, h - oh);
        float col[3];
        for (float& v : col) v = uni(rng, 0, 1);
        for (int y = oy; y < oy + oh; ++y)
            for (int x = ox; x < ox + ow; ++x)
                for (int i = 0; i < 3; ++i) c[static_cast<std::size_t>(i)].row(y)[x] = col[i];
    }
    const float sigma = uni(rng, 0, r.blur), noise = uni(rng, 0, r.noise);
    std::normal_distribution<float> nd(0, 1);
    RgbImage out;
    out.width = w;
    out.height = h;
    out.rgb.resize(img.rgb.size());
    for (int i = 0; i < 3; ++i) ostrel::core::features::gaussian_blur(c[static_cast<std::size_t>(i)], sigma);
    // Each channel of each pixel draws its own noise, so the grain is coloured.
    for (std::size_t p = 0; p < static_cast<std::size_t>(w) * h; ++p)
        for (int i = 0; i < 3; ++i) out.rgb[p * 3 + static_cast<std::size_t>(i)] = to8(c[static_cast<std::size_t>(i)].px[p] + noise * nd(rng));
    return out;
}

}  // namespace ostrel::tools
