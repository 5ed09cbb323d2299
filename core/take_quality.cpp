#include "core/take_quality.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace ostrel::core {

namespace {

// The binomial blur of one pixel's standard deviation, five taps.
constexpr std::array<float, 5> KERNEL = {1 / 16.f, 4 / 16.f, 6 / 16.f, 4 / 16.f, 1 / 16.f};
constexpr int RADIUS = 2;

constexpr int BLOCK = 16;              // side of the coarse picture's cells
constexpr double GAIN_OFFSET = 8.0;    // keeps dark cells from dominating the gain
constexpr double FLAT_SHARE = 0.30;    // the flattest pixels, where noise shows
constexpr float SPECKLE_LEVEL = 1.5f;  // fine detail above this (luma levels) in a flat pixel is noise
constexpr int HIST_BINS = 1024;        // gradient histogram: quarter levels up to 256
constexpr double FROZEN_CHANGE = 0.1;  // mean luma change of a repeated picture
constexpr double BLACK_MEAN = 16, BLACK_SPREAD = 5;
// A step is a jump when its structure change is this many times the clip's
// median step and at least this many luma levels.
constexpr double JUMP_RATIO = 2.5, JUMP_LEVEL = 30;
constexpr size_t JUMP_STEPS = 3;  // fewer steps tell no usual step
constexpr float TOP = 250, BOTTOM = 5;
constexpr double ENERGY_FLOOR = 1e-3;
constexpr double NOISE_LEFT = 0.05;     // at most this much of the finest detail is taken for noise

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    const double hi = v[mid];
    if (v.size() % 2) return hi;
    return (hi + *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid))) / 2;
}

// `out` = `in` (w x h) blurred with KERNEL, borders repeating the edge;
// `tmp` is scratch of the same size, `row` of w + 4. Tap by tap over whole
// rows, so that the loops run on vectors.
void blur(const float* in, int w, int h, float* tmp, float* out, std::vector<float>& row) {
    row.resize(static_cast<size_t>(w + 2 * RADIUS));
    for (int y = 0; y < h; ++y) {
        const float* src = in + static_cast<size_t>(y) * w;
        for (int i = 0; i < RADIUS; ++i) {
            row[static_cast<size_t>(i)] = src[0];
            row[static_cast<size_t>(w + RADIUS + i)] = src[w - 1];
        }
        std::copy(src, src + w, row.begin() + RADIUS);
        float* dst = tmp + static_cast<size_t>(y) * w;
        std::fill(dst, dst + w, 0.0f);
        for (int k = 0; k < 2 * RADIUS + 1; ++k) {
            const float kv = KERNEL[static_cast<size_t>(k)];
            const float* p = row.data() + k;
            for (int x = 0; x < w; ++x) dst[x] += kv * p[x];
        }
    }
    for (int y = 0; y < h; ++y) {
        float* dst = out + static_cast<size_t>(y) * w;
        std::fill(dst, dst + w, 0.0f);
        for (int k = -RADIUS; k <= RADIUS; ++k) {
            const int yy = std::clamp(y + k, 0, h - 1);
            const float* src = tmp + static_cast<size_t>(yy) * w;
            const float kv = KERNEL[static_cast<size_t>(k + RADIUS)];
            for (int x = 0; x < w; ++x) dst[x] += kv * src[x];
        }
    }
}

// Mean of (in - blurred)^2, summed in runs of floats.
double detail_energy(const float* in, const float* blurred, size_t n) {
    double s = 0;
    constexpr size_t RUN = 1024;
    for (size_t at = 0; at < n; at += RUN) {
        float part = 0;
        const size_t end = std::min(n, at + RUN);
        for (size_t i = at; i < end; ++i) {
            const float d = in[i] - blurred[i];
            part += d * d;
        }
        s += part;
    }
    return n ? s / static_cast<double>(n) : 0;
}

// Every 2 x 2 cell averaged: (w / 2) x (h / 2).
void halve(const float* in, int w, int h, float* out) {
    const int w2 = w / 2, h2 = h / 2;
    for (int y = 0; y < h2; ++y) {
        const float* r0 = in + static_cast<size_t>(2 * y) * w;
        const float* r1 = r0 + w;
        float* dst = out + static_cast<size_t>(y) * w2;
        for (int x = 0; x < w2; ++x) dst[x] = 0.25f * (r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]);
    }
}

// The planes one frame is measured in, kept by each thread from frame to
// frame and clip to clip (a clip's frames are measured on the thread that
// reads it), so that measuring allocates nothing.
struct Planes {
    std::vector<float> luma, a, b, c, row;
    std::vector<unsigned> hist;
    std::vector<double> ratio;
};

Planes& thread_planes(size_t n) {
    thread_local Planes p;
    for (auto* v : {&p.luma, &p.a, &p.b, &p.c})
        if (v->size() < n) v->resize(n);
    return p;
}

}  // namespace

void QualityMeter::add(const features::RgbImage& img) {
    const int w = img.width, h = img.height;
    if (w <= 0 || h <= 0 || img.rgb.size() < static_cast<size_t>(w) * h * 3) return;
    const size_t n = static_cast<size_t>(w) * h;
    if (w != width_ || h != height_) {
        // Another size (never within one sampling run): no step from the last frame.
        prev_half_.clear();
        prev_blocks_.clear();
        width_ = w;
        height_ = h;
    }
    Planes& pl = thread_planes(n);
    std::vector<float>& luma_ = pl.luma;
    std::vector<float>& a_ = pl.a;
    std::vector<float>& b_ = pl.b;
    std::vector<float>& c_ = pl.c;
    std::vector<float>& row_ = pl.row;
    std::vector<unsigned>& hist_ = pl.hist;

    Frame f;
    double sum = 0, sq = 0;
    size_t top = 0, bottom = 0;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* p = img.rgb.data() + static_cast<size_t>(y) * w * 3;
        float* out = luma_.data() + static_cast<size_t>(y) * w;
        float rs = 0, rq = 0;
        int rt = 0, rb = 0;
        for (int x = 0; x < w; ++x) {
            const float v = 0.299f * p[3 * x] + 0.587f * p[3 * x + 1] + 0.114f * p[3 * x + 2];
            out[x] = v;
            rs += v;
            rq += v * v;
            rt += v >= TOP;
            rb += v <= BOTTOM;
        }
        sum += rs;
        sq += rq;
        top += static_cast<size_t>(rt);
        bottom += static_cast<size_t>(rb);
    }
    f.mean = sum / static_cast<double>(n);
    const double spread = std::sqrt(std::max(0.0, sq / static_cast<double>(n) - f.mean * f.mean));
    f.clipped = static_cast<double>(top) / static_cast<double>(n);
    f.crushed = static_cast<double>(bottom) / static_cast<double>(n);
    f.black = f.mean < BLACK_MEAN && spread < BLACK_SPREAD;

    // Detail at three scales: the finest (the picture less its one-pixel
    // blur), the same one octave down (on the blurred picture halved) and two
    // octaves down (halved twice).
    float* g0 = b_.data();
    blur(luma_.data(), w, h, a_.data(), g0, row_);
    f.fine = detail_energy(luma_.data(), g0, n);
    f.finest = f.fine;
    // Halved into a_ (its first quarter), blurred into the second, halved
    // again into the third, blurred into the fourth.
    int cw = w, ch = h;
    const float* level = g0;
    for (int octave = 0; octave < 2 && cw >= 2 * (2 * RADIUS + 1) && ch >= 2 * (2 * RADIUS + 1); ++octave) {
        float* half = a_.data() + (octave == 0 ? 0 : n / 2);
        float* blurred = a_.data() + (octave == 0 ? n / 4 : 3 * n / 4);
        halve(level, cw, ch, half);
        cw /= 2;
        ch /= 2;
        blur(half, cw, ch, c_.data(), blurred, row_);
        if (octave == 0) f.next = detail_energy(half, blurred, static_cast<size_t>(cw) * ch);
        if (octave == 1) f.coarse = detail_energy(half, blurred, static_cast<size_t>(cw) * ch);
        level = blurred;
    }

    // Noise: fine detail in the flattest pixels (by the gradient of the
    // blurred picture), where a clean picture has none. Which gradient the
    // flattest share stays under is counted on every other pixel of every
    // other row.
    hist_.assign(HIST_BINS, 0);
    size_t inner = 0;
    for (int y = 1; y + 1 < h; ++y) {
        const float* r = g0 + static_cast<size_t>(y) * w;
        float* gr = c_.data() + static_cast<size_t>(y) * w;
        for (int x = 1; x + 1 < w; ++x) gr[x] = std::abs(r[x + 1] - r[x - 1]) + std::abs(r[x + w] - r[x - w]);
        if (y % 2 == 0) continue;
        for (int x = 1; x + 1 < w; x += 2) {
            ++hist_[static_cast<size_t>(std::min<float>(HIST_BINS - 1, gr[x] * 4))];
            ++inner;
        }
    }
    if (inner > 0) {
        size_t want = static_cast<size_t>(std::ceil(FLAT_SHARE * static_cast<double>(inner))), seen = 0;
        int bin = 0;
        while (bin < HIST_BINS - 1 && seen + hist_[static_cast<size_t>(bin)] < want) seen += hist_[static_cast<size_t>(bin++)];
        const float limit = static_cast<float>(bin + 1) / 4;
        size_t flat = 0, speckled = 0;
        double floor = 0;
        for (int y = 1; y + 1 < h; ++y) {
            const float* gr = c_.data() + static_cast<size_t>(y) * w;
            const float* yr = luma_.data() + static_cast<size_t>(y) * w;
            const float* br = g0 + static_cast<size_t>(y) * w;
            int rf = 0, rs = 0;
            float re = 0;
            for (int x = 1; x + 1 < w; ++x) {
                const float d = yr[x] - br[x];
                const bool is_flat = gr[x] <= limit;
                rf += is_flat;
                re += is_flat ? d * d : 0.0f;
                rs += is_flat && std::abs(d) > SPECKLE_LEVEL;
            }
            flat += static_cast<size_t>(rf);
            speckled += static_cast<size_t>(rs);
            floor += re;
        }
        f.speckle = flat ? static_cast<double>(speckled) / static_cast<double>(flat) : 0;
        // The finest detail above what the flat parts carry: noise adds
        // as much there as everywhere, and is no sharpness.
        if (flat) f.fine = std::max(f.fine - floor / static_cast<double>(flat), NOISE_LEFT * f.fine);
    }

    // The coarse picture, for the steps from the previous frame.
    const int bw = std::max(1, w / BLOCK), bh = std::max(1, h / BLOCK);
    const int sw = std::min(w, BLOCK), sh = std::min(h, BLOCK);
    blocks_.assign(static_cast<size_t>(bw) * bh, 0.0f);
    for (int by = 0; by < bh; ++by)
        for (int y = by * sh; y < (by + 1) * sh; ++y) {
            const float* r = luma_.data() + static_cast<size_t>(y) * w;
            for (int bx = 0; bx < bw; ++bx) {
                float s = 0;
                for (int x = bx * sw; x < (bx + 1) * sw; ++x) s += r[x];
                blocks_[static_cast<size_t>(by) * bw + bx] += s;
            }
        }
    for (auto& v : blocks_) v /= static_cast<float>(sw * sh);

    // The picture at half size, for the frames that repeat the one before.
    const int hw = std::max(1, w / 2), hh = std::max(1, h / 2);
    half_.resize(static_cast<size_t>(hw) * hh);
    if (w >= 2 && h >= 2) halve(luma_.data(), w, h, half_.data());
    else std::copy(luma_.begin(), luma_.begin() + static_cast<std::ptrdiff_t>(half_.size()), half_.begin());

    const bool step = !frames_.empty() && prev_half_.size() == half_.size() && prev_blocks_.size() == blocks_.size();
    if (step) {
        double change = 0;
        for (int y = 0; y < hh; ++y) {
            const float* a = half_.data() + static_cast<size_t>(y) * hw;
            const float* b = prev_half_.data() + static_cast<size_t>(y) * hw;
            float row = 0;
            for (int x = 0; x < hw; ++x) row += std::abs(a[x] - b[x]);
            change += row;
        }
        // A black stretch is counted as black, not as a frozen one.
        frozen_ += !f.black && !frames_.back().black && change / static_cast<double>(half_.size()) < FROZEN_CHANGE;
        if (!f.black && !frames_.back().black) {
            std::vector<double>& ratio = pl.ratio;
            ratio.resize(blocks_.size());
            double moved = 0;
            for (size_t i = 0; i < blocks_.size(); ++i) {
                ratio[i] = std::log((blocks_[i] + GAIN_OFFSET) / (prev_blocks_[i] + GAIN_OFFSET));
                moved += std::abs(blocks_[i] - prev_blocks_[i]);
            }
            const double gain = median(ratio);
            double structure = 0;
            for (size_t i = 0; i < blocks_.size(); ++i)
                structure += std::abs((blocks_[i] + GAIN_OFFSET) - (prev_blocks_[i] + GAIN_OFFSET) * std::exp(gain));
            gains_.push_back(gain);
            changes_.push_back(moved / static_cast<double>(blocks_.size()));
            structure_.push_back(structure / static_cast<double>(blocks_.size()));
        }
    }
    frames_.push_back(f);
    prev_half_.swap(half_);
    prev_blocks_.swap(blocks_);
}

std::optional<ClipQuality> QualityMeter::result() const {
    if (frames_.empty()) return std::nullopt;
    ClipQuality q;
    q.frames = static_cast<int>(frames_.size());
    std::vector<double> fine, coarse, speckle, mean, clipped, crushed, crisp;
    int black = 0;
    for (const auto& f : frames_) {
        if (f.black) {
            ++black;
            continue;
        }
        fine.push_back(f.fine);
        coarse.push_back(f.coarse);
        speckle.push_back(f.speckle);
        mean.push_back(f.mean);
        clipped.push_back(f.clipped);
        crushed.push_back(f.crushed);
        crisp.push_back(std::log((f.finest + ENERGY_FLOOR) / (f.next + ENERGY_FLOOR)));
    }
    q.black = static_cast<double>(black) / static_cast<double>(frames_.size());
    q.frozen = frames_.size() > 1 ? static_cast<double>(frozen_) / static_cast<double>(frames_.size() - 1) : 0;
    if (fine.empty()) {
        q.brightness = 0;
        q.crushed = 1;
        return q;
    }
    q.sharpness = std::log((median(fine) + ENERGY_FLOOR) / (median(coarse) + ENERGY_FLOOR));
    q.detail = std::log(median(coarse) + ENERGY_FLOOR);
    q.crispness = median(crisp);
    q.speckle = median(speckle);
    q.brightness = median(mean);
    q.clipped = median(clipped);
    q.crushed = median(crushed);
    q.motion = median(changes_);
    if (structure_.size() >= JUMP_STEPS) {
        // The usual step: the lower quartile, so that the two steps into and
        // out of one odd sample do not raise it.
        std::vector<double> sorted = structure_;
        std::sort(sorted.begin(), sorted.end());
        const double usual = sorted[sorted.size() / 4];
        const auto jumps = std::count_if(structure_.begin(), structure_.end(), [&](double s) {
            return s >= JUMP_LEVEL && s > JUMP_RATIO * usual;
        });
        q.jumps = static_cast<double>(jumps) / static_cast<double>(structure_.size());
    }
    if (gains_.size() > 1) {
        double m = 0;
        for (double g : gains_) m += g;
        m /= static_cast<double>(gains_.size());
        double s = 0;
        for (double g : gains_) s += (g - m) * (g - m);
        q.flicker = std::sqrt(s / static_cast<double>(gains_.size()));
    }
    return q;
}

ClipQuality measure_frames(const std::vector<features::RgbImage>& frames) {
    QualityMeter meter;
    for (const auto& f : frames) meter.add(f);
    return meter.result().value_or(ClipQuality{});
}

namespace {

double rounded(double v, double scale) { return std::isfinite(v) ? std::round(v * scale) / scale : 0.0; }

}  // namespace

nlohmann::ordered_json quality_json(const ClipQuality& q) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["v"] = QUALITY_VERSION;
    j["frames"] = q.frames;
    j["sharpness"] = rounded(q.sharpness, 1e4);
    j["detail"] = rounded(q.detail, 1e4);
    j["crispness"] = rounded(q.crispness, 1e4);
    j["speckle"] = rounded(q.speckle, 1e5);
    j["flicker"] = rounded(q.flicker, 1e5);
    j["motion"] = rounded(q.motion, 1e3);
    j["brightness"] = rounded(q.brightness, 1e2);
    j["clipped"] = rounded(q.clipped, 1e5);
    j["crushed"] = rounded(q.crushed, 1e5);
    j["black"] = rounded(q.black, 1e4);
    j["frozen"] = rounded(q.frozen, 1e4);
    j["jumps"] = rounded(q.jumps, 1e4);
    return j;
}

std::optional<ClipQuality> quality_from_json(const nlohmann::ordered_json& v) {
    if (!v.is_object()) return std::nullopt;
    const auto version = v.find("v");
    if (version == v.end() || !version->is_number_integer() || version->get<int>() != QUALITY_VERSION)
        return std::nullopt;
    ClipQuality q;
    auto number = [&](const char* key, double& out) {
        const auto it = v.find(key);
        if (it == v.end() || !it->is_number()) return false;
        out = it->get<double>();
        return std::isfinite(out);
    };
    double frames = 0;
    if (!number("frames", frames) || !number("sharpness", q.sharpness) || !number("detail", q.detail) ||
        !number("crispness", q.crispness) ||
        !number("speckle", q.speckle) ||
        !number("flicker", q.flicker) || !number("motion", q.motion) || !number("brightness", q.brightness) ||
        !number("clipped", q.clipped) || !number("crushed", q.crushed) || !number("black", q.black) ||
        !number("frozen", q.frozen) || !number("jumps", q.jumps))
        return std::nullopt;
    if (frames < 1 || frames > 1e7) return std::nullopt;
    q.frames = static_cast<int>(frames);
    return q;
}

}  // namespace ostrel::core
