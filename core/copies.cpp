#include "core/copies.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace ostrel::core {

namespace {

constexpr char MAGIC[8] = {'O', 'S', 'T', 'S', 'K', 'E', 'T', '2'};

// How alike two frames' sketches must be: correlation of their detail over
// the cells, on average over the frames compared and at worst.
constexpr double MEAN_AGREEMENT = 0.9, TURNED_AGREEMENT = 0.9, LEAST_AGREEMENT = 0.7;
// A frame whose cells spread less than this (levels of 0-255) is flat: it
// agrees only with a flat frame of about its brightness.
constexpr double FLAT = 2.0, FLAT_LEVELS = 12.0;
// Frames two clips must have in common to be taken for copies: one picture
// alike says little (consecutive seconds of one scene look alike).
constexpr size_t MIN_FRAMES = 2;
// Copies have one length, up to what their containers round it to; takes
// of one shot cut at other instants do not.
constexpr double SAME_LENGTH = 0.15, SAME_LENGTH_SHARE = 0.01;

// Sampled frame index of kept frame k of `kept` out of `n`.
int sampled_index(size_t k, size_t kept, int n) { return int(k * size_t(n) / std::max<size_t>(kept, 1)); }

using Frame = std::array<std::uint8_t, SKETCH_PIXELS>;

// Cell (x, y) of `f` seen turned by `turn` quarters clockwise.
std::uint8_t turned(const Frame& f, int turn, int x, int y) {
    constexpr int s = SKETCH_SIDE - 1;
    switch (turn) {
        case 1: return f[size_t(s - x) * SKETCH_SIDE + size_t(y)];
        case 2: return f[size_t(s - y) * SKETCH_SIDE + size_t(s - x)];
        case 3: return f[size_t(x) * SKETCH_SIDE + size_t(s - y)];
        default: return f[size_t(y) * SKETCH_SIDE + size_t(x)];
    }
}

struct Moments {
    double mean = 0, spread = 0;
};

Moments moments(const Frame& f) {
    double s = 0, q = 0;
    for (std::uint8_t v : f) s += v, q += double(v) * v;
    Moments m;
    m.mean = s / SKETCH_PIXELS;
    m.spread = std::sqrt(std::max(0.0, q / SKETCH_PIXELS - m.mean * m.mean));
    return m;
}

using Detail = std::array<double, SKETCH_PIXELS>;

// Each cell of `f` turned by `turn`, less the mean of the cells around it
// (those inside the sketch), scaled to unit length; all zero when `f` has
// no detail at all.
Detail detail_of(const Frame& f, int turn) {
    Detail d{};
    double n2 = 0;
    for (int y = 0; y < SKETCH_SIDE; ++y)
        for (int x = 0; x < SKETCH_SIDE; ++x) {
            double sum = 0;
            int count = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int u = x + dx, v = y + dy;
                    if ((dx == 0 && dy == 0) || u < 0 || v < 0 || u >= SKETCH_SIDE || v >= SKETCH_SIDE) continue;
                    sum += turned(f, turn, u, v);
                    ++count;
                }
            const double r = double(turned(f, turn, x, y)) - sum / count;
            d[size_t(y) * SKETCH_SIDE + size_t(x)] = r;
            n2 += r * r;
        }
    const double n = std::sqrt(n2);
    for (double& v : d) v = n > 0 ? v / n : 0;
    return d;
}

// Agreement of frame a with frame b turned: the correlation of their
// detail, or for frames without detail (flat) 1 when both are flat at
// about one brightness, else 0.
double agreement(const Frame& a, const Frame& b, int turn) {
    const Moments ma = moments(a), mb = moments(b);
    const bool fa = ma.spread < FLAT, fb = mb.spread < FLAT;
    if (fa || fb) return fa && fb && std::abs(ma.mean - mb.mean) <= FLAT_LEVELS ? 1.0 : 0.0;
    const Detail da = detail_of(a, 0), db = detail_of(b, turn);
    double c = 0;
    for (size_t k = 0; k < da.size(); ++k) c += da[k] * db[k];
    return c;
}

double mean_level(const ClipSketch& s) {
    double sum = 0;
    for (const auto& f : s.frames) sum += moments(f).mean;
    return s.frames.empty() ? 0 : sum / double(s.frames.size());
}

}  // namespace

std::array<std::uint8_t, SKETCH_PIXELS> sketch_of(const features::RgbImage& frame) {
    std::array<std::uint8_t, SKETCH_PIXELS> out{};
    const int w = frame.width, h = frame.height;
    if (w <= 0 || h <= 0 || frame.rgb.size() < size_t(w) * size_t(h) * 3) return out;
    for (int cy = 0; cy < SKETCH_SIDE; ++cy) {
        const int y0 = cy * h / SKETCH_SIDE, y1 = std::max(y0 + 1, (cy + 1) * h / SKETCH_SIDE);
        for (int cx = 0; cx < SKETCH_SIDE; ++cx) {
            const int x0 = cx * w / SKETCH_SIDE, x1 = std::max(x0 + 1, (cx + 1) * w / SKETCH_SIDE);
            double sum = 0;
            for (int y = y0; y < y1 && y < h; ++y) {
                const std::uint8_t* p = frame.rgb.data() + (size_t(y) * size_t(w) + size_t(x0)) * 3;
                for (int x = x0; x < x1 && x < w; ++x, p += 3) sum += 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
            }
            const double cells = double(std::min(y1, h) - y0) * double(std::min(x1, w) - x0);
            out[size_t(cy) * SKETCH_SIDE + size_t(cx)] = std::uint8_t(std::clamp(std::lround(sum / cells), 0L, 255L));
        }
    }
    return out;
}

ClipSketch SketchBuilder::finish() const {
    ClipSketch s;
    s.frame_count = int(all_.size());
    const size_t kept = std::min(all_.size(), SKETCH_FRAMES);
    for (size_t k = 0; k < kept; ++k) s.frames.push_back(all_[size_t(sampled_index(k, kept, s.frame_count))]);
    return s;
}

std::string encode_sketch(const ClipSketch& s) {
    std::string out(MAGIC, sizeof MAGIC);
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
    };
    put32(std::uint32_t(s.frame_count));
    put32(std::uint32_t(s.frames.size()));
    const std::uint32_t ms = std::uint32_t(std::clamp(std::llround(s.duration * 1000.0), 0LL, 0xffffffffLL));
    put32(ms);
    for (const auto& f : s.frames) out.append(reinterpret_cast<const char*>(f.data()), f.size());
    return out;
}

std::optional<ClipSketch> decode_sketch(std::string_view in) {
    constexpr size_t HEAD = sizeof MAGIC + 12;
    if (in.size() < HEAD || std::memcmp(in.data(), MAGIC, sizeof MAGIC) != 0) return std::nullopt;
    const auto get32 = [&](size_t at) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t(std::uint8_t(in[at + size_t(i)])) << (8 * i);
        return v;
    };
    ClipSketch s;
    const std::uint32_t count = get32(sizeof MAGIC), kept = get32(sizeof MAGIC + 4);
    if (kept > SKETCH_FRAMES || kept > count || count > (1u << 24)) return std::nullopt;
    if (in.size() != HEAD + size_t(kept) * SKETCH_PIXELS) return std::nullopt;
    s.frame_count = int(count);
    s.duration = double(get32(sizeof MAGIC + 8)) / 1000.0;
    s.frames.resize(kept);
    for (size_t k = 0; k < kept; ++k) std::memcpy(s.frames[k].data(), in.data() + HEAD + k * SKETCH_PIXELS, SKETCH_PIXELS);
    return s;
}

bool same_take(const ClipSketch& a, const ClipSketch& b) {
    if (a.frames.empty() || b.frames.empty() || std::abs(a.frame_count - b.frame_count) > 1) return false;
    if (a.duration > 0 && b.duration > 0 &&
        std::abs(a.duration - b.duration) > std::max(SAME_LENGTH, SAME_LENGTH_SHARE * std::max(a.duration, b.duration)))
        return false;
    // Frames sampled at the same instant: equal sampled indices.
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = 0, j = 0; i < a.frames.size() && j < b.frames.size();) {
        const int ia = sampled_index(i, a.frames.size(), a.frame_count);
        const int jb = sampled_index(j, b.frames.size(), b.frame_count);
        if (ia == jb) pairs.push_back({i++, j++});
        else if (ia < jb) ++i;
        else ++j;
    }
    if (pairs.size() < MIN_FRAMES) return false;
    for (int turn = 0; turn < 4; ++turn) {
        double sum = 0, least = 1;
        for (const auto& [i, j] : pairs) {
            const double g = agreement(a.frames[i], b.frames[j], turn);
            sum += g;
            least = std::min(least, g);
            if (least < LEAST_AGREEMENT) break;
        }
        const double need = turn == 0 ? MEAN_AGREEMENT : TURNED_AGREEMENT;
        if (least >= LEAST_AGREEMENT && sum / double(pairs.size()) >= need) return true;
    }
    return false;
}

std::vector<std::optional<size_t>> find_copies(std::span<const ClipSketch> sketches) {
    std::vector<std::optional<size_t>> out(sketches.size());
    // Originals by length and overall brightness (neither changes with a
    // copy's size, codec or turn), so that only likely pairs are compared.
    constexpr double LEVEL_STEP = 6.0;
    std::map<std::pair<int, int>, std::vector<size_t>> originals;
    for (size_t i = 0; i < sketches.size(); ++i) {
        const ClipSketch& s = sketches[i];
        if (s.frames.empty()) continue;
        const int level = int(std::floor(mean_level(s) / LEVEL_STEP));
        for (int dn = -1; dn <= 1 && !out[i]; ++dn)
            for (int dl = -1; dl <= 1 && !out[i]; ++dl) {
                const auto it = originals.find({s.frame_count + dn, level + dl});
                if (it == originals.end()) continue;
                for (size_t j : it->second)
                    if (same_take(sketches[j], s) && (!out[i] || j < *out[i])) out[i] = j;
            }
        if (!out[i]) originals[{s.frame_count, level}].push_back(i);
    }
    return out;
}

}  // namespace ostrel::core
