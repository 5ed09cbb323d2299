/*
 * Reduces what two clips share in local detail to one small integer, and turns a clip's points
 * into bytes and back. Scoring runs from clip to frame to point: points of equal word are paired
 * by code distance, pairs of the nearest matches propose a transform, and the transform that
 * explains the most matches gives the count. Matching relies on each frame's points being ordered
 * by word, so decoding refuses bytes that break this order. The functions share no mutable state,
 * so results depend on the arguments alone.
 */
#include "core/detail.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>

namespace ostrel::core {

// With n = 10 and segments = 3, the first segment is frames 0 to 2 and the last 6 to 9, giving {1,
// 7}. A segment count outside 1 to n is clamped, so a single frame gives {0, 0}.
std::array<int, DETAIL_FRAMES> detail_frames(int n, int segments) {
    if (n < 1) return {0, 0};
    const int k = std::max(1, std::min(segments, n));
    // The segment bounds of the fingerprint: later segments take the extra frames.
    const int first_hi = n / k, last_lo = (k - 1) * n / k;
    return {(first_hi - 1) / 2, (last_lo + n - 1) / 2};
}

namespace {

constexpr char MAGIC[8] = {'O', 'S', 'T', 'D', 'E', 'T', 'L', '1'};
// Coordinates, word and code packed without padding: 29 bytes with three code words.
constexpr size_t POINT_BYTES = 2 + 2 + 1 + 8 * DETAIL_WORDS;

void put(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

// The caller must have checked that the bytes lie inside the input. Copying into the low end of v
// matches the order put() writes only on a little-endian machine, hence the other branch.
std::uint64_t get(std::string_view in, size_t at, int bytes) {
    std::uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, in.data() + at, size_t(bytes));
    } else {
        for (int i = 0; i < bytes; ++i) v |= std::uint64_t(std::uint8_t(in[at + size_t(i)])) << (8 * i);
    }
    return v;
}

}  // namespace

// The number of frames and of code words is not stored, so changing either constant needs a new
// MAGIC for old bytes to be refused. A clip without points takes 24 bytes: the magic and two
// 8-byte frame headers.
std::string encode_points(const ClipPoints& points) {
    std::string out(MAGIC, sizeof MAGIC);
    for (const auto& f : points.frames) {
        put(out, f.width, 2);
        put(out, f.height, 2);
        put(out, f.points.size(), 4);
        for (const auto& p : f.points) {
            put(out, p.x, 2);
            put(out, p.y, 2);
            put(out, p.word, 1);
            for (std::uint64_t c : p.code) put(out, c, 8);
        }
    }
    return out;
}

std::optional<ClipPoints> decode_points(std::string_view in) {
    if (in.size() < sizeof MAGIC || std::memcmp(in.data(), MAGIC, sizeof MAGIC) != 0) return std::nullopt;
    size_t at = sizeof MAGIC;
    ClipPoints out;
    for (auto& f : out.frames) {
        if (in.size() - at < 8) return std::nullopt;
        f.width = std::uint16_t(get(in, at, 2));
        f.height = std::uint16_t(get(in, at + 2, 2));
        const std::uint64_t count = get(in, at + 4, 4);
        at += 8;
        // Dividing avoids an overflowing product, and checking before the resize keeps a damaged
        // count from asking for a huge allocation.
        if (count > (in.size() - at) / POINT_BYTES) return std::nullopt;
        f.points.resize(size_t(count));
        for (auto& p : f.points) {
            p.x = std::uint16_t(get(in, at, 2));
            p.y = std::uint16_t(get(in, at + 2, 2));
            p.word = std::uint8_t(get(in, at + 4, 1));
            for (int w = 0; w < DETAIL_WORDS; ++w) p.code[size_t(w)] = get(in, at + 5 + 8 * size_t(w), 8);
            at += POINT_BYTES;
        }
        // Matching looks points up by word.
        if (!std::is_sorted(f.points.begin(), f.points.end(),
                            [](const DetailPoint& a, const DetailPoint& b) { return a.word < b.word; }))
            return std::nullopt;
    }
    // Leftover bytes mean another layout, so they are refused as well.
    if (at != in.size()) return std::nullopt;
    return out;
}

namespace {

// The matcher's settings: the ratio test of tentative matches, the
// transforms takes of one shot differ by, and how near a match must come to
// the transform's prediction (in units of the frame's geometric mean side).
constexpr int RATIO_NUM = 9, RATIO_DEN = 10;
constexpr int CHANCE_DISTANCE = DETAIL_BITS / 2;  // unrelated codes differ in about half their bits
constexpr double MAX_SCALE = 2.5, MAX_ROTATION = 0.35, TOLERANCE = 0.03, MIN_SPREAD = 0.02;
constexpr size_t HYPOTHESIS_MATCHES = 24;  // every pair of the nearest matches proposes a transform

using Complex = std::complex<double>;

struct Tentative {
    Complex a, b;
    int distance;
};

int hamming(const DetailPoint& p, const DetailPoint& q) {
    int d = 0;
    for (int w = 0; w < DETAIL_WORDS; ++w) d += std::popcount(p.code[size_t(w)] ^ q.code[size_t(w)]);
    return d;
}

// Strict order on frames by content, so that a pair is always matched the
// same way round.
bool before(const FramePoints& a, const FramePoints& b) {
    if (a.width != b.width) return a.width < b.width;
    if (a.height != b.height) return a.height < b.height;
    // Equal sizes are settled first, which lets the loop index both lists with one i.
    if (a.points.size() != b.points.size()) return a.points.size() < b.points.size();
    for (size_t i = 0; i < a.points.size(); ++i) {
        const auto& p = a.points[i];
        const auto& q = b.points[i];
        if (p.word != q.word) return p.word < q.word;
        if (p.x != q.x) return p.x < q.x;
        if (p.y != q.y) return p.y < q.y;
        if (p.code != q.code) return p.code < q.code;
    }
    return false;
}

Complex place(const DetailPoint& p, double unit) { return Complex(p.x / unit, p.y / unit); }

std::vector<Tentative> tentative_matches(const FramePoints& a, const FramePoints& b) {
    // b's points are ordered by word: the range of each word.
    std::array<size_t, 257> start{};
    for (const auto& q : b.points) ++start[size_t(q.word) + 1];
    for (size_t w = 1; w < start.size(); ++w) start[w] += start[w - 1];
    // Positions are in sixteenths of a pixel, hence the 16. In a 1600 x 900 frame the unit is 1200
    // pixels, so x = 9600 becomes 0.5 and frames of different sizes compare directly.
    const double ua = 16.0 * std::sqrt(double(a.width) * a.height), ub = 16.0 * std::sqrt(double(b.width) * b.height);
    std::vector<Tentative> out;
    for (const auto& p : a.points) {
        // Starting at chance level makes a lone candidate pass the ratio test too: with 192 bits
        // it needs a distance of at most 86. Two equally near candidates fail it, even at distance
        // 0.
        int d1 = CHANCE_DISTANCE, d2 = CHANCE_DISTANCE;
        const DetailPoint* best = nullptr;
        for (size_t j = start[p.word]; j < start[size_t(p.word) + 1]; ++j) {
            const int d = hamming(p, b.points[j]);
            if (d < d1) d2 = d1, d1 = d, best = &b.points[j];
            else if (d < d2) d2 = d;
        }
        if (best && RATIO_DEN * d1 < RATIO_NUM * d2) out.push_back({place(p, ua), place(*best, ub), d1});
    }
    return out;
}

}  // namespace

int frame_matches(const FramePoints& a_in, const FramePoints& b_in, int cap_in) {
    // Matching looks from a's points into b, and several may choose the same one, so the count
    // depends on direction; a fixed order makes the result symmetric.
    const bool swap = before(b_in, a_in);
    const FramePoints& a = swap ? b_in : a_in;
    const FramePoints& b = swap ? a_in : b_in;
    if (a.points.empty() || b.points.empty() || a.width == 0 || b.width == 0) return 0;
    std::vector<Tentative> m = tentative_matches(a, b);
    // One match cannot fix a scale and turn, so the number of matches is itself the answer.
    if (m.size() < 2) return std::min(int(m.size()), std::clamp(cap_in, 1, DETAIL_SCORE_CAP));
    // Stable, so equal distances keep the order of a's points and the same hypotheses are tried on
    // every run.
    std::stable_sort(m.begin(), m.end(), [](const Tentative& x, const Tentative& y) { return x.distance < y.distance; });
    // The matches' places side by side, for the count of each hypothesis.
    const size_t n = m.size();
    std::vector<float> ax(n), ay(n), bx(n), by(n);
    for (size_t k = 0; k < n; ++k) {
        ax[k] = float(m[k].a.real()), ay[k] = float(m[k].a.imag());
        bx[k] = float(m[k].b.real()), by[k] = float(m[k].b.imag());
    }
    const size_t h = std::min(n, HYPOTHESIS_MATCHES);
    // The bounds on a transform's scale and turn, squared and as a tangent,
    // so that no square root or angle is taken per hypothesis.
    const double lo = 1 / (MAX_SCALE * MAX_SCALE), hi = MAX_SCALE * MAX_SCALE, turn = std::tan(MAX_ROTATION);
    const float tol2 = float(TOLERANCE * TOLERANCE);
    const int limit = std::clamp(cap_in, 1, DETAIL_SCORE_CAP);
    // No transform can explain more than n matches, so the search also ends once all are
    // explained.
    const int cap = std::min<int>(limit, int(n));
    int best = 1;
    for (size_t i = 0; i < h && best < cap; ++i)
        for (size_t j = i + 1; j < h && best < cap; ++j) {
            // b = alpha a + beta, alpha = (b_i - b_j) / (a_i - a_j), in plain arithmetic.
            const double dx = double(ax[i]) - ax[j], dy = double(ay[i]) - ay[j];
            const double spread = dx * dx + dy * dy;
            // Nearly coincident points would magnify small position errors into the transform, and
            // identical ones would divide by zero.
            if (spread < MIN_SPREAD * MIN_SPREAD) continue;
            const double ex = double(bx[i]) - bx[j], ey = double(by[i]) - by[j];
            // Complex division written out. For d = (0.1, 0) and e = (0.2, 0.02), re = 2 and im =
            // 0.2: the squared scale 4.04 is below 6.25 and the turn is within bounds.
            const double re = (ex * dx + ey * dy) / spread, im = (ey * dx - ex * dy) / spread;
            const double scale = re * re + im * im;
            if (scale > hi || scale < lo || re <= 0 || std::abs(im) > turn * re) continue;
            const float r = float(re), q = float(im);
            // The shift carries match i exactly onto its partner, and alpha then does the same for
            // j, up to rounding.
            const float tx = float(bx[i] - (re * ax[i] - im * ay[i])), ty = float(by[i] - (im * ax[i] + re * ay[i]));
            int inliers = 0;
            for (size_t k = 0; k < n; ++k) {
                const float u = r * ax[k] - q * ay[k] + tx - bx[k];
                const float v = q * ax[k] + r * ay[k] + ty - by[k];
                // All n matches are counted, not just the h that propose transforms.
                inliers += (u * u + v * v < tol2) ? 1 : 0;
            }
            best = std::max(best, inliers);
        }
    // One hypothesis can jump past the limit, so the result is cut back to it.
    return std::min(best, limit);
}

// Uses the same content order as frame_matches, since this count depends on direction too; no cap
// applies.
int tentative_count(const FramePoints& a_in, const FramePoints& b_in) {
    const bool swap = before(b_in, a_in);
    const FramePoints& a = swap ? b_in : a_in;
    const FramePoints& b = swap ? a_in : b_in;
    if (a.points.empty() || b.points.empty() || a.width == 0 || b.width == 0) return 0;
    return int(tentative_matches(a, b).size());
}

// Each frame pair only has to beat the best so far, and reaching cap skips the rest. A cap of 0 or
// less returns 0 without matching anything.
int detail_score(const ClipPoints& a, const ClipPoints& b, int cap, bool cross) {
    int best = 0;
    for (int f = 0; f < DETAIL_FRAMES && best < cap; ++f)
        best = std::max(best, frame_matches(a.frames[size_t(f)], b.frames[size_t(f)], cap));
    for (int f = 0; cross && f < DETAIL_FRAMES && best < cap; ++f)
        best = std::max(best, frame_matches(a.frames[size_t(f)], b.frames[size_t(DETAIL_FRAMES - 1 - f)], cap));
    return best;
}

}  // namespace ostrel::core
