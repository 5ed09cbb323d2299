// Experiments with a geometric check of local features for pairs of clips
// whose similarity lies near the cut. Not part of the application.
//   geo_lab feats FRAMES OUT.bin        per clip, the strongest dense SIFT
//                                       points of the middle frame of each
//                                       segment (GEO_M points)
//   geo_lab pairs VECTORS.bin FEATS.bin LABELS.json
//                                       the adapted similarity of close pairs
//                                       beside their geometric score
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/batch_adapt.hpp"
#include "core/clip_facts.hpp"
#include "core/discovery.hpp"
#include "core/detail.hpp"
#include "core/detail_check.hpp"
#include "core/features/dsift.hpp"
#include "core/features/dsift_vlad.hpp"
#include "core/features/extractor.hpp"
#include "core/features/image.hpp"
#include "core/features/vlad.hpp"
#include "core/fileio.hpp"
#include "core/fingerprint.hpp"
#include "core/grouping.hpp"
#include "core/similarity.hpp"
#include "tools/evaluate.hpp"

namespace fs = std::filesystem;
using namespace ostrel::core;
namespace feat = ostrel::core::features;

namespace {

// Measures, in stages joined by binary files, whether point matches between clips improve their
// grouping. One group of commands decodes frames into points or frame vectors; the other loads
// those files, builds similarities, scores close pairs and prints the result. Clips are joined
// across files by name, so names must agree exactly. Heavy work is shared out by an atomic
// counter, with each thread writing only the slots whose index it drew, and the pools are joined
// before results are read. Settings come from GEO_* variables, which are not stored in the files.
double env(const char* name, double fallback) {
    const char* v = std::getenv(name);
    // The fallback applies only to an unset variable. Text that is not a number, or an empty
    // value, reads as 0 through atof.
    return v ? std::atof(v) : fallback;
}

// Element i of pts and row i of desc are the same point, and word, word2 and code follow the same
// order once filled. Positions are pixels in a frame of width x height. Only the size, pts and
// desc are stored; the rest is computed after loading.
struct PointSet {
    int width = 0, height = 0;
    std::vector<int> word;  // nearest codebook centre of each point (lab: GEO_WORDS)
    std::vector<int> word2;  // second nearest (GEO_WORDS=2)
    std::vector<std::uint64_t> code;  // GEO_BITS / 64 words per point (lab: binary codes)
    std::vector<feat::SiftPoint> pts;
    Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> desc;  // m x 128
};

// The matching code indexes segs 0 to 2 directly, so a clip that is matched this way needs three
// entries. eval_cmd makes clips with no segments when it works from the application's points, and
// then keeps them away from that code.
struct ClipFeats {
    std::string name;
    std::vector<PointSet> segs;
};

// Strongest points, at most `per_cell` in each cell of a gx x gy grid.
PointSet select(const std::vector<feat::SiftPoint>& pts, const feat::SiftMatrix& d, int w, int h, int m) {
    const int gx = 8, gy = 4;
    // With m = 256 the 32 cells take 8 points each. With m = 20 the division gives 0, raised to 1,
    // and the total is then held to 20 by the check at the end of the loop.
    const int per_cell = std::max(1, m / (gx * gy));
    std::vector<size_t> order(pts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Strongest first, so the single pass below fills each cell with its best points and can stop
    // early.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pts[a].strength > pts[b].strength; });
    std::vector<int> count(size_t(gx * gy), 0);
    PointSet out;
    out.width = w, out.height = h;
    std::vector<size_t> keep;
    // Without GEO_MINSTR a tiny floor still drops points of zero strength, as flat areas would
    // otherwise fill their cells with meaningless descriptors.
    const float floor = env("GEO_MINSTR", 0.0) > 0 ? float(env("GEO_MINSTR", 0)) : 1e-6f;
    for (size_t i : order) {
        // The order is descending, so all points after this one are too weak as well.
        if (pts[i].strength < floor) break;
        // The clamp covers a point on the right edge: x = w would give column 8, outside 0 to 7.
        // The row is clamped likewise.
        const int cx = std::min(gx - 1, int(pts[i].x * gx / float(w)));
        const int cy = std::min(gy - 1, int(pts[i].y * gy / float(h)));
        int& c = count[size_t(cy * gx + cx)];
        if (c >= per_cell) continue;
        ++c;
        keep.push_back(i);
        if (int(keep.size()) >= m) break;
    }
    // Sized once the kept points are known; points and rows are then copied in the same sequence
    // so that they stay paired.
    out.desc.resize(long(keep.size()), feat::SIFT_DIM);
    for (size_t k = 0; k < keep.size(); ++k) {
        out.pts.push_back(pts[keep[k]]);
        out.desc.row(long(k)) = d.row(long(keep[k]));
    }
    return out;
}

// Points are dumped as raw structs, so a change to SiftPoint makes older files unreadable. The
// order of the fields is repeated in load_feats and must change there too.
void save_feats(const std::vector<ClipFeats>& clips, const fs::path& p) {
    std::ofstream o(p, std::ios::binary);
    auto w32 = [&](int v) { o.write(reinterpret_cast<const char*>(&v), 4); };
    w32(int(clips.size()));
    for (const auto& c : clips) {
        w32(int(c.name.size()));
        o.write(c.name.data(), long(c.name.size()));
        w32(int(c.segs.size()));
        for (const auto& s : c.segs) {
            w32(s.width), w32(s.height), w32(int(s.pts.size()));
            o.write(reinterpret_cast<const char*>(s.pts.data()), long(s.pts.size() * sizeof(feat::SiftPoint)));
            o.write(reinterpret_cast<const char*>(s.desc.data()), long(s.desc.size() * 4));
        }
    }
}

std::vector<ClipFeats> load_feats(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The value starts at 0, so a file that cannot be opened gives a count of 0 and an empty list
    // instead of an exception.
    auto r32 = [&] {
        int v = 0;
        in.read(reinterpret_cast<char*>(&v), 4);
        return v;
    };
    const int count = r32();
    std::vector<ClipFeats> clips(size_t(std::max(count, 0)));
    for (auto& c : clips) {
        c.name.resize(size_t(r32()));
        in.read(c.name.data(), long(c.name.size()));
        c.segs.resize(size_t(r32()));
        for (auto& s : c.segs) {
            s.width = r32(), s.height = r32();
            const int m = r32();
            s.pts.resize(size_t(m));
            in.read(reinterpret_cast<char*>(s.pts.data()), long(s.pts.size() * sizeof(feat::SiftPoint)));
            // The matrix must have its final size before the read, which fills its row-major
            // storage directly with m x SIFT_DIM floats.
            s.desc.resize(m, feat::SIFT_DIM);
            in.read(reinterpret_cast<char*>(s.desc.data()), long(s.desc.size() * 4));
        }
    }
    return clips;
}

int feats_cmd(const fs::path& dir, const fs::path& out) {
    std::vector<fs::path> clip_dirs;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_directory()) clip_dirs.push_back(e.path());
    std::sort(clip_dirs.begin(), clip_dirs.end());
    // The cast to a reference throws std::bad_cast if the default extractor is of another type;
    // the layout and decoder used below belong to this one.
    const auto& ex = dynamic_cast<const feat::DsiftVladExtractor&>(default_extractor());
    const int m = int(env("GEO_M", 256));
    const int per_seg = int(env("GEO_FRAMES", 1));
    std::vector<ClipFeats> clips(clip_dirs.size());
    std::atomic<size_t> next{0};
    // Workers draw clip numbers from the shared counter until it passes the end. Each has its own
    // workspace because decoding, resizing and SIFT all write into its buffers.
    auto work = [&] {
        feat::FrameWorkspace ws;
        for (size_t ci; (ci = next++) < clip_dirs.size();) {
            std::vector<fs::path> files;
            // Every entry of the clip's folder is taken as a frame, with no test of the suffix,
            // and sorting the names gives the frame order.
            for (const auto& e : fs::directory_iterator(clip_dirs[ci])) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            // The folder name lacks the suffix that the vector and label files use, so it is added
            // here to make the later lookup by name work.
            ClipFeats c{clip_dirs[ci].filename().string() + ".mp4", {}};
            const long n = long(files.size()), k = std::min<long>(3, n);
            for (long s = 0; s < 3; ++s) {
                // Three segments are stored even for short clips: with two frames k is 2, and the
                // third round repeats segment 1. Ten frames split into 0-2, 3-5 and 6-9.
                const long ss = std::min(s, k - 1);
                const long lo = ss * n / k, hi = (ss + 1) * n / k;
                // per_seg frames spread over the segment, points pooled
                std::vector<feat::SiftPoint> allp;
                feat::SiftMatrix alld;
                int w = 0, h = 0;
                for (int f = 0; f < per_seg; ++f) {
                    // Picks the middles of per_seg equal parts. For the segment 6-9 (lo 6, hi 10)
                    // one frame gives 6 + 4 * 1 / 2 = 8, and two give 7 and 9.
                    const long idx = lo + (hi - lo) * (2 * f + 1) / (2 * per_seg);
                    ex.decode(files[size_t(idx)], ws);
                    const auto [ww, hh] = feat::working_size(ws.image.width, ws.image.height, ex.layout().work_pixels,
                                                             ex.layout().min_side);
                    w = ww, h = hh;
                    feat::resize_rgb(ws.image, w, h, ws.rgb, ws.rgb_tmp);
                    feat::luma(ws.rgb, ws.gray);
                    std::vector<feat::SiftPoint> pts;
                    feat::dense_sift(ws.gray, ex.layout().sift, ws.sift_scratch, ws.sift, &pts);
                    // The old row count marks where this frame's descriptors begin; the resize
                    // keeps the earlier rows, so row i of alld still belongs to allp[i].
                    const long base = alld.rows();
                    alld.conservativeResize(base + ws.sift.rows(), feat::SIFT_DIM);
                    alld.bottomRows(ws.sift.rows()) = ws.sift;
                    allp.insert(allp.end(), pts.begin(), pts.end());
                }
                // The limit grows with the number of pooled frames. All of them compete for the
                // same grid cells, so a frame with stronger points may take most of the places.
                PointSet ps = select(allp, alld, w, h, m * per_seg);
                // GEO_PYR adds points from a second scale. The workspace still holds the last
                // decoded frame, so with several frames per segment only that one contributes
                // here.
                if (const double pyr = env("GEO_PYR", 0); pyr > 0) {
                    const int w1 = int(std::lround(w * pyr)), h1 = int(std::lround(h * pyr));
                    feat::resize_rgb(ws.image, w1, h1, ws.rgb, ws.rgb_tmp);
                    feat::luma(ws.rgb, ws.gray);
                    std::vector<feat::SiftPoint> pts;
                    feat::dense_sift(ws.gray, ex.layout().sift, ws.sift_scratch, ws.sift, &pts);
                    PointSet p1 = select(pts, ws.sift, w1, h1, int(env("GEO_M1", m)));
                    const long base = ps.desc.rows();
                    ps.desc.conservativeResize(base + p1.desc.rows(), feat::SIFT_DIM);
                    ps.desc.bottomRows(p1.desc.rows()) = p1.desc;
                    for (auto q : p1.pts) {
                        // Positions go back to the pixels of the first scale, since the set has
                        // one width and height: with a factor of 0.5, x = 100 becomes 200. The
                        // negated bin marks points of this scale.
                        q.x = float(q.x / pyr), q.y = float(q.y / pyr), q.bin = -q.bin;
                        ps.pts.push_back(q);
                    }
                }
                c.segs.push_back(std::move(ps));
            }
            // Slot ci belongs to this worker alone, so no lock is needed.
            clips[ci] = std::move(c);
        }
    };
    std::vector<std::jthread> pool;
    for (int t = 0; t < 8; ++t) pool.emplace_back(work);
    // Destroying the jthreads joins them; saving before this would write clips that are still
    // being filled.
    pool.clear();
    save_feats(clips, out);
    std::printf("%zu clips\n", clips.size());
    return 0;
}

// The application's own points of every clip: name, then the cache bytes.
int cfeats_cmd(const fs::path& dir, const fs::path& out) {
    std::vector<fs::path> clip_dirs;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_directory()) clip_dirs.push_back(e.path());
    std::sort(clip_dirs.begin(), clip_dirs.end());
    const auto& ex = dynamic_cast<const feat::DsiftVladExtractor&>(default_extractor());
    std::vector<std::string> blobs(clip_dirs.size());
    std::atomic<size_t> next{0};
    {
        // The pool lives in its own block so that all threads have ended before the blobs are
        // written out below.
        std::vector<std::jthread> pool;
        for (int t = 0; t < 8; ++t)
            pool.emplace_back([&] {
                feat::FrameWorkspace ws;
                Eigen::RowVectorXf raw;
                for (size_t ci; (ci = next++) < clip_dirs.size();) {
                    std::vector<fs::path> files;
                    for (const auto& e : fs::directory_iterator(clip_dirs[ci])) files.push_back(e.path());
                    std::sort(files.begin(), files.end());
                    // The application's own choice of frames is used, so these points come from
                    // the same positions in the clip.
                    const auto which = detail_frames(int(files.size()));
                    ClipPoints cp;
                    for (int f = 0; f < DETAIL_FRAMES; ++f) {
                        feat::FrameDetail d;
                        ex.decode(files[size_t(which[size_t(f)])], ws);
                        // Run for the detail it leaves in d; the raw vector is discarded.
                        // frame_points then works from that detail and the same workspace, so
                        // nothing may use the workspace in between.
                        ex.raw(ws.image, ws, raw, &d);
                        cp.frames[size_t(f)] = ex.frame_points(d, ws);
                    }
                    blobs[ci] = encode_points(cp);
                }
            });
    }
    std::ofstream o(out, std::ios::binary);
    // A record is name length, name, blob length and blob. No count leads the file, so the reader
    // goes on until the data ends.
    for (size_t i = 0; i < clip_dirs.size(); ++i) {
        const std::string name = clip_dirs[i].filename().string() + ".mp4";
        const std::uint32_t l = std::uint32_t(name.size()), b = std::uint32_t(blobs[i].size());
        o.write(reinterpret_cast<const char*>(&l), 4);
        o.write(name.data(), l);
        o.write(reinterpret_cast<const char*>(&b), 4);
        o.write(blobs[i].data(), b);
    }
    std::printf("%zu clips\n", clip_dirs.size());
    return 0;
}

std::map<std::string, ClipPoints> load_cfeats(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::map<std::string, ClipPoints> out;
    for (;;) {
        std::uint32_t l = 0, b = 0;
        // This read doubles as the end test: at the end of the file no length can be read and the
        // loop stops.
        if (!in.read(reinterpret_cast<char*>(&l), 4)) break;
        std::string name(l, '\0');
        in.read(name.data(), l);
        in.read(reinterpret_cast<char*>(&b), 4);
        std::string blob(b, '\0');
        in.read(blob.data(), b);
        // The blob has to decode, as the result is dereferenced unchecked. If a name occurs twice,
        // the later record replaces the earlier.
        out[name] = *decode_points(blob);
    }
    return out;
}

// The frame vectors of one clip share one length, since the file stores a single dimension per
// clip.
struct Clip {
    std::string name;
    std::vector<std::vector<float>> frames;
};

// Frame vectors and points of every clip of a folder, read as the
// application reads them (one ffmpeg run, raw frames).
int clips_cmd(const fs::path& dir, const fs::path& vec_out, const fs::path& pts_out) {
    const std::vector<fs::path> clips = list_videos(dir);
    std::vector<Clip> got(clips.size());
    std::vector<std::string> blobs(clips.size());
    std::atomic<size_t> next{0};
    {
        std::vector<std::jthread> pool;
        for (int t = 0; t < 12; ++t)
            pool.emplace_back([&] {
                for (size_t i; (i = next++) < clips.size();) {
                    const ClipFacts facts = read_clip_facts_here(clips[i], "");
                    // Size and expected frame count are passed on only when probing succeeded, and
                    // the count also needs a positive duration; otherwise the reader is told that
                    // they are unknown.
                    const auto size = facts.probed ? std::optional<std::pair<long long, long long>>({facts.width, facts.height}) : std::nullopt;
                    const auto expected = facts.probed && facts.duration > 0 ? std::optional<int>(expected_frame_count(facts.duration)) : std::nullopt;
                    ClipFrames f = read_clip_frames(clips[i], descriptor_request(size, 1, 1), expected);
                    // Only the vectors are moved out of f here; its points are still needed on the
                    // next line.
                    got[i] = {clips[i].filename().string(), std::move(f.vectors)};
                    blobs[i] = f.points ? encode_points(*f.points) : std::string();
                }
            });
    }
    {
        std::ofstream o(vec_out, std::ios::binary);
        const int n = int(got.size());
        o.write(reinterpret_cast<const char*>(&n), 4);
        for (const auto& c : got) {
            // The dimension is taken from the first frame and used as the write length for all of
            // them. A clip without frames is written as 0 by 0, which keeps the records in step.
            const int l = int(c.name.size()), r = int(c.frames.size()), d = r ? int(c.frames[0].size()) : 0;
            o.write(reinterpret_cast<const char*>(&l), 4);
            o.write(c.name.data(), l);
            o.write(reinterpret_cast<const char*>(&r), 4);
            o.write(reinterpret_cast<const char*>(&d), 4);
            for (const auto& fr : c.frames) o.write(reinterpret_cast<const char*>(fr.data()), long(d) * 4);
        }
    }
    std::ofstream o(pts_out, std::ios::binary);
    for (size_t i = 0; i < got.size(); ++i) {
        const std::uint32_t l = std::uint32_t(got[i].name.size()), b = std::uint32_t(blobs[i].size());
        o.write(reinterpret_cast<const char*>(&l), 4);
        o.write(got[i].name.data(), l);
        o.write(reinterpret_cast<const char*>(&b), 4);
        o.write(blobs[i].data(), b);
    }
    std::printf("%zu clips\n", got.size());
    return 0;
}

std::vector<Clip> load_vectors(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A missing vector file stops the run at once, unlike a missing points file, which reads as
    // empty.
    if (!in) throw std::runtime_error("cannot read " + p.string());
    int n = 0;
    in.read(reinterpret_cast<char*>(&n), 4);
    std::vector<Clip> clips(size_t(std::max(n, 0)));
    for (auto& c : clips) {
        int l = 0, r = 0, d = 0;
        in.read(reinterpret_cast<char*>(&l), 4);
        c.name.resize(size_t(l));
        in.read(c.name.data(), l);
        in.read(reinterpret_cast<char*>(&r), 4);
        in.read(reinterpret_cast<char*>(&d), 4);
        // Frames are allocated at full size first, then filled in turn. The field order is the one
        // clips_cmd writes.
        c.frames.assign(size_t(r), std::vector<float>(size_t(d)));
        for (auto& f : c.frames) in.read(reinterpret_cast<char*>(f.data()), long(d) * 4);
    }
    return clips;
}

// Positions in pixels of each clip's own working frame; ransac brings both to a common scale.
struct Match {
    float ax, ay, bx, by;
};

// Tentative matches by the ratio test (a's nearest in b against its second).
std::vector<Match> tentative(const PointSet& a, const PointSet& b, float ratio) {
    std::vector<Match> out;
    // The ratio test compares a nearest with a second nearest, so b needs at least two points.
    if (a.pts.empty() || b.pts.size() < 2) return out;
    // When both sides carry binary codes, they replace the descriptors altogether and distance is
    // the number of differing bits.
    if (!a.code.empty() && !b.code.empty()) {
        const size_t wpp = a.code.size() / a.pts.size();
        for (size_t i = 0; i < a.pts.size(); ++i) {
            int b1 = 1 << 20, b2 = 1 << 20;
            long j1 = -1;
            for (size_t j = 0; j < b.pts.size(); ++j) {
                // A candidate in b must lie in the word of a's point, or in its second word when
                // that is known. This cuts the comparisons and also decides which point counts as
                // second nearest.
                if (!a.word.empty() && !b.word.empty() && a.word[i] != b.word[j] && (a.word2.empty() || a.word2[i] != b.word[j])) continue;
                int d = 0;
                for (size_t w = 0; w < wpp; ++w) d += __builtin_popcountll(a.code[i * wpp + w] ^ b.code[j * wpp + w]);
                if (d < b1) b2 = b1, b1 = d, j1 = long(j);
                else if (d < b2) b2 = d;
            }
            // With a ratio of 0.9, distances 40 and 45 pass because 40 < 40.5, while 41 and 45
            // fail as ambiguous.
            if (j1 >= 0 && float(b1) < ratio * float(b2))
                out.push_back({a.pts[i].x, a.pts[i].y, b.pts[size_t(j1)].x, b.pts[size_t(j1)].y});
        }
        return out;
    }
    const Eigen::MatrixXf dots = a.desc * b.desc.transpose();
    // On this path only the nearest word is compared; word2 plays no part.
    const bool words = env("GEO_WORDS", 0) > 0 && !a.word.empty() && !b.word.empty();
    for (long i = 0; i < dots.rows(); ++i) {
        // Below any dot product of unit vectors. If no second candidate turns up, -2 becomes a
        // distance of about 2.45, so a lone candidate passes at the usual ratios.
        float b1 = -2, b2 = -2;
        long j1 = -1;
        for (long j = 0; j < dots.cols(); ++j) {
            if (words && a.word[size_t(i)] != b.word[size_t(j)]) continue;
            const float v = dots(i, j);
            if (v > b1) b2 = b1, b1 = v, j1 = j;
            else if (v > b2) b2 = v;
        }
        // unit vectors: squared distance 2 - 2 dot
        const float d1 = std::sqrt(std::max(0.0f, 2 - 2 * b1)), d2 = std::sqrt(std::max(0.0f, 2 - 2 * b2));
        // Dots of 0.90 and 0.85 give distances of about 0.447 and 0.548; at a ratio of 0.9 the
        // limit is 0.493 and the match is kept. The clamp to 0 above guards the root against
        // rounding that lifts a dot past 1.
        if (j1 >= 0 && d1 < ratio * d2)
            out.push_back({a.pts[size_t(i)].x, a.pts[size_t(i)].y, b.pts[size_t(j1)].x, b.pts[size_t(j1)].y});
    }
    return out;
}

// Most matches consistent with one similarity transform (scale within
// [1/smax, smax], rotation within rmax), points normalised by frame size.
int ransac(const std::vector<Match>& m, const PointSet& a, const PointSet& b, double tol, std::mt19937& gen) {
    // Two matches are needed to fix a transform, so with fewer the count itself, 0 or 1, is the
    // score.
    if (m.size() < 2) return int(m.size());
    using C = std::complex<double>;
    // Dividing by the root of the area makes the tolerance independent of the working size: for
    // 640 x 360 the divisor is 480, so 0.03 means 14.4 pixels.
    const double na = std::sqrt(double(a.width) * a.height), nb = std::sqrt(double(b.width) * b.height);
    std::vector<C> za, zb;
    // Points become complex numbers, so that a similarity transform is simply z -> alpha * z +
    // beta, with scale and rotation together in alpha.
    for (const auto& x : m) za.push_back(C(x.ax / na, x.ay / na)), zb.push_back(C(x.bx / nb, x.by / nb));
    const double smax = env("GEO_SMAX", 2.5), rmax = env("GEO_RMAX", 0.35);
    int best = 1;
    std::uniform_int_distribution<size_t> pick(0, m.size() - 1);
    const int iters = int(env("GEO_ITERS", 300));
    for (int it = 0; it < iters; ++it) {
        const size_t i = pick(gen), j = pick(gen);
        // Drawing the same match twice gives no transform; the round is used up, so fewer than
        // GEO_ITERS transforms may be tested.
        if (i == j) continue;
        const C da = za[i] - za[j];
        // Two points that lie very close together would turn a small position error into a large
        // error of scale and angle.
        if (std::abs(da) < 0.02) continue;
        // A separation of 0.1 that becomes 0.2 in the same direction gives alpha = 2: scale 2, no
        // rotation, inside the default limit of 2.5. The default angle limit of 0.35 radians is
        // about 20 degrees.
        const C alpha = (zb[i] - zb[j]) / da;
        const double sc = std::abs(alpha);
        if (sc > smax || sc < 1 / smax || std::abs(std::arg(alpha)) > rmax) continue;
        const C beta = zb[i] - alpha * za[i];
        int in = 0;
        // The two drawn matches fit by construction, so an accepted transform scores at least 2
        // for any sensible tolerance. Matches are not one to one: several points of a may count
        // with the same point of b.
        for (size_t k = 0; k < m.size(); ++k) in += std::abs(alpha * za[k] + beta - zb[k]) < tol;
        best = std::max(best, in);
    }
    return best;
}

struct Scored {
    double f1, ari, best, t;
    size_t groups;
};

Scored score_sim(const SimMatrix& sim, const std::vector<std::string>& labels) {
    const MergeHistory h = _agglomerate(sim);
    // A history that yields no suggestion is cut at 0.5.
    const double t = suggest_threshold(h).value_or(0.5);
    const Partition p = cluster_by_threshold(h, t);
    const auto sc = ostrel::tools::score_grouping(p, labels);
    // The best F1 at any step of the same history. A gap between it and f1 comes from the choice
    // of threshold, while a low best means that the similarities themselves order the merges
    // badly.
    double best = 0;
    for (int step = 0; step < h.steps(); ++step) best = std::max(best, ostrel::tools::score_grouping(h.partition(step), labels).f1);
    return {sc.f1, sc.ari, best, t, p.size()};
}

// Geometric score of a pair of clips: the most inliers over segment pairs.
thread_local int last_tentative = 0;  // lab only: tentative matches of the best segment pair

int geo_score(const ClipFeats& a, const ClipFeats& b, float ratio, double tol, std::mt19937& gen) {
    // Starts below any real score, so the first compared pair sets last_tentative even with no
    // inliers. If the settings skip all pairs, -1 is returned.
    int best = -1;
    const bool cross = env("GEO_CROSS", 1) > 0;
    for (int s = 0; s < 3; ++s)
        for (int u = 0; u < 3; ++u) {
            // GEO_CROSS=0 compares only segments at the same position, 3 pairs instead of 9.
            if (!cross && s != u) continue;
            // The digits name the segments of the first clip to use: "02" skips its middle one.
            // The second clip's segments are not filtered.
            if (const char* segs = std::getenv("GEO_SEGS"); segs && !std::strchr(segs, char('0' + s))) continue;
            const auto& A = a.segs[size_t(s)];
            const auto& B = b.segs[size_t(u)];
            const auto m = tentative(A, B, ratio);
            const int in = ransac(m, A, B, tol, gen);
            if (in > best) best = in, last_tentative = int(m.size());
        }
    return best;
}

// Groups as the application does, then again with the similarity of close
// pairs adjusted by their geometric score; prints both. GEO_SUB > 0: only a
// random share (1 - GEO_SUB) of the shots, seed GEO_SEED.
int eval_cmd(const fs::path& vectors, const fs::path& feats_path, const fs::path& labels_path) {
    const auto clips = load_vectors(vectors);
    // GEO_CORE says which kind of points file was given: the application's cache bytes if set,
    // otherwise the file written by feats. The two formats cannot stand in for each other.
    const bool core_points = env("GEO_CORE", 0) > 0;
    std::map<std::string, ClipPoints> cpts;
    if (core_points) cpts = load_cfeats(feats_path);
    auto feats = core_points ? std::vector<ClipFeats>{} : load_feats(feats_path);
    // Empty entries keep the lookup by name further down working; the points themselves are then
    // read from cpts.
    if (core_points)
        for (const auto& c : clips) feats.push_back({c.name, {}});
    if (env("GEO_WORDS", 0) > 0) {
        const auto& ex = dynamic_cast<const feat::DsiftVladExtractor&>(default_extractor());
        for (auto& c : feats)
            for (auto& sg : c.segs) {
                const feat::SiftMatrix d = sg.desc;
                const Eigen::VectorXi w = feat::assign_nearest(d, ex.constants().codebook);
                sg.word.assign(w.data(), w.data() + w.size());
                // With GEO_WORDS=2 both words are taken by largest dot product and the first one
                // is overwritten, so that nearest and second come from the same measure.
                if (env("GEO_WORDS", 0) > 1) {
                    const Eigen::MatrixXf sc = d * ex.constants().codebook.transpose();
                    sg.word2.resize(size_t(sc.rows()));
                    for (long r = 0; r < sc.rows(); ++r) {
                        int b1 = -1, b2 = -1;
                        for (long c = 0; c < sc.cols(); ++c) {
                            // A new best pushes the old best into second place; a value between
                            // the two replaces only the second.
                            if (b1 < 0 || sc(r, c) > sc(r, b1)) b2 = b1, b1 = int(c);
                            else if (b2 < 0 || sc(r, c) > sc(r, b2)) b2 = int(c);
                        }
                        sg.word[size_t(r)] = b1;
                        sg.word2[size_t(r)] = b2;
                    }
                }
            }
    }
    if (const int bits = int(env("GEO_BITS", 0)); bits > 0) {
        const auto& ex = dynamic_cast<const feat::DsiftVladExtractor&>(default_extractor());
        // Descriptors are centred on the codebook's mean before projection, so that the sign of a
        // projection says on which side of the mean a point lies.
        const Eigen::RowVectorXf mean = ex.constants().codebook.colwise().mean();
        // The fixed seed gives all clips, and repeated runs, the same random directions; codes
        // made with different directions could not be compared.
        std::mt19937 rg(12345);
        std::normal_distribution<float> nd;
        Eigen::MatrixXf r(feat::SIFT_DIM, bits);
        for (long k = 0; k < r.size(); ++k) r.data()[k] = nd(rg);
        for (auto& c : feats)
            for (auto& sg : c.segs) {
                const Eigen::MatrixXf proj = (sg.desc.rowwise() - mean) * r;
                // GEO_BITS has to be a multiple of 64 for the bits to fit: 256 gives 4 words per
                // point.
                const size_t wpp = size_t(bits / 64);
                sg.code.assign(sg.pts.size() * wpp, 0);
                // Bit k is set for a positive projection, in word k / 64: k = 70 lands in word 1
                // at bit 6. Once codes exist, tentative uses them instead of the descriptors.
                for (long i = 0; i < proj.rows(); ++i)
                    for (int k = 0; k < bits; ++k)
                        if (proj(i, k) > 0) sg.code[size_t(i) * wpp + size_t(k / 64)] |= 1ULL << (k % 64);
            }
    }
    std::map<std::string, size_t> fidx;
    for (size_t i = 0; i < feats.size(); ++i) fidx[feats[i].name] = i;
    const auto labels_json = nlohmann::json::parse(*read_file(labels_path));
    std::set<std::string> dropped;
    if (const double sub = env("GEO_SUB", 0); sub > 0) {
        std::set<std::string> all;
        // Clips without a label share "?", so they are dropped or kept together and count as one
        // shot in the scores.
        for (const auto& c : clips) all.insert(labels_json.value(c.name, "?"));
        std::vector<std::string> v(all.begin(), all.end());
        std::mt19937 g(unsigned(env("GEO_SEED", 1)));
        std::shuffle(v.begin(), v.end(), g);
        // Whole shots are dropped, not single clips: 0.5 of 40 shots removes 20. The names come
        // sorted from the set, so the seed alone decides which.
        for (size_t i = 0; i < size_t(double(v.size()) * sub); ++i) dropped.insert(v[i]);
    }
    std::vector<VideoInfo> infos;
    std::vector<std::string> labels;
    std::vector<const ClipFeats*> cf;
    // A generator of its own, so that thinning clips does not disturb which shots GEO_SEED drops.
    std::mt19937 drop_gen(unsigned(env("GEO_SEED", 1)) * 7919u);
    std::uniform_real_distribution<double> u01(0, 1);
    const double drop_clips = env("GEO_DROPCLIPS", 0);
    // Names read from the GEO_BOARD file, one per line. An empty set means no restriction.
    std::set<std::string> keep_only;
    if (const char* f = std::getenv("GEO_BOARD")) {
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);) keep_only.insert(line);
    }
    for (const auto& c : clips) {
        const std::string l = labels_json.value(c.name, "?");
        if (dropped.count(l)) continue;
        if (drop_clips > 0 && u01(drop_gen) < drop_clips) continue;
        if (!keep_only.empty() && !keep_only.count(c.name)) continue;
        // infos, labels and cf grow together, and their common index is also the row in the
        // similarity matrix; a filter must therefore come before all three.
        infos.push_back({c.name, condense_frames(c.frames), int(c.frames.size())});
        labels.push_back(l);
        // A clip without an entry in the points file throws here. The stored pointers stay valid
        // only as long as feats is not resized.
        cf.push_back(&feats.at(fidx.at(c.name)));
    }
    // The fit is learned from the clips kept above, so dropping shots or clips changes the
    // similarities of those that remain.
    const BatchFit the_fit = fit_fingerprints(infos);
    const std::vector<VideoInfo> fitted = apply_fit(infos, the_fit);
    SimMatrix sim = similarity_matrix(fitted, Centring::none);
    // The baseline for the final line. Its threshold also serves as the cut around which pairs are
    // chosen and moved below.
    const Scored before = score_sim(sim, labels);
    if (env("GEO_PROD", 0) > 0) {
        DetailRules rules;
        // Each setting falls back to the value already in the rules, so unset variables test the
        // application's own numbers.
        rules.neighbours = int(env("GEO_TOPK", rules.neighbours));
        rules.band = env("GEO_BOUT", rules.band);
        rules.matched = int(env("GEO_GHI", rules.matched));
        rules.contrast = env("GEO_REL", rules.contrast);
        rules.margin = env("GEO_MARGIN", rules.margin);
        rules.drop = env("GEO_DROP", rules.drop);
        // Normally the cut that came with the fit is used, with the suggested threshold as a
        // fallback; GEO_CUT_T makes the suggested one apply in any case.
        const double cut = env("GEO_CUT_T", 0) > 0 ? before.t : the_fit.cut.value_or(before.t);
        DetailCheck check(fitted, {}, cut, [&](size_t k) -> std::optional<ClipPoints> {
            // Points are looked up by clip name in cpts, which is filled only under GEO_CORE, so
            // GEO_PROD needs that variable as well.
            return cpts.at(infos[k].path.string());
        }, rules);
        SimTriangle tri = similarity_triangle(fitted, Centring::none);
        check.adjust(tri);
        // The adjusted triangle is unfolded into a full matrix, the form score_sim expects.
        SimMatrix adj(sim.rows(), sim.cols());
        for (long i = 0; i < sim.rows(); ++i)
            for (long j = 0; j < sim.cols(); ++j) adj(i, j) = tri(i, j);
        // the lazy path must agree with the triangle
        DetailCheck lazy(fitted, {}, cut, [&](size_t k) -> std::optional<ClipPoints> {
            return cpts.at(infos[k].path.string());
        }, rules);
        // Counts pairs whose lazily computed value is not exactly equal. Only rows 0, 7, 14 and so
        // on are compared, so a count of 0 covers a sample.
        int differ = 0;
        for (long i = 0; i < sim.rows(); ++i)
            for (long j = i + 1; j < sim.cols(); ++j)
                if (i % 7 == 0 && lazy.adjusted(size_t(i), size_t(j), sim(i, j)) != adj(i, j)) ++differ;
        const Scored after = score_sim(adj, labels);
        if (env("GEO_MERGES", 0) > 0) {
            const MergeHistory hh = _agglomerate(adj);
            for (int step = 1; step < hh.steps(); ++step) {
                const Partition p = hh.partition(step);
                // A merge step is flagged when any group of its partition holds two labels, not
                // only the group just formed; later steps therefore stay flagged.
                bool mixed = false;
                for (const auto& grp : p)
                    for (int i : grp) mixed |= labels[size_t(i)] != labels[size_t(grp[0])];
                // Limits the listing to merges near the cuts, from 0.3 under the old threshold to
                // 0.25 over the new one.
                if (hh.value(step) < after.t + 0.25 && hh.value(step) > before.t - 0.3) std::printf("  merge %d %.3f%s\n", step, hh.value(step), mixed ? " mixed" : "");
            }
        }
        if (env("GEO_ERR", 0) > 0) {
            // every mixed pair above the cut: what the check saw
            for (long i = 0; i < sim.rows(); ++i)
                for (long j = i + 1; j < sim.cols(); ++j)
                    if (labels[size_t(i)] != labels[size_t(j)] && adj(i, j) >= after.t) {
                        const auto w = check.seen(size_t(i), size_t(j));
                        std::printf("  high cross pair %s-%s s0-t %.3f listed %d g %d best %d %d\n", infos[size_t(i)].path.c_str(),
                                    infos[size_t(j)].path.c_str(), sim(i, j) - before.t, int(w.listed), w.score, w.best_i, w.best_j);
                    }
            const Partition p = cluster_by_threshold(_agglomerate(adj), after.t);
            // For each shot, the groups in which its clips ended up; more than one means that the
            // shot was split.
            std::map<std::string, std::set<size_t>> parts;
            for (size_t gi = 0; gi < p.size(); ++gi) {
                std::map<std::string, int> cnt;
                for (int i : p[gi]) ++cnt[labels[size_t(i)]], parts[labels[size_t(i)]].insert(gi);
                if (cnt.size() > 1) {
                    std::printf("mixed:");
                    for (int i : p[gi]) std::printf(" %s(%s)", infos[size_t(i)].path.c_str(), labels[size_t(i)].c_str());
                    std::printf("\n");
                }
            }
            for (const auto& [l, gs] : parts)
                if (gs.size() > 1) {
                    std::printf("split %s:", l.c_str());
                    for (size_t gi : gs) {
                        std::printf(" [");
                        for (int i : p[gi])
                            if (labels[size_t(i)] == l) std::printf(" %s", infos[size_t(i)].path.c_str());
                        std::printf(" ]");
                    }
                    std::printf("\n");
                    for (long i = 0; i < sim.rows(); ++i)
                        for (long j = i + 1; j < sim.cols(); ++j)
                            if (labels[size_t(i)] == l && labels[size_t(j)] == l)
                                std::printf("   %s-%s s0-t %.3f s-t %.3f\n", infos[size_t(i)].path.c_str(), infos[size_t(j)].path.c_str(), sim(i, j) - before.t, adj(i, j) - after.t);
                }
        }
        std::printf("%zu clips, %zu pairs checked (%d lazy differ) | before F1 %.4f ARI %.4f best %.4f t %.3f groups %zu | after F1 %.4f ARI "
                    "%.4f best %.4f t %.3f groups %zu\n",
                    labels.size(), check.scored(), differ, before.f1, before.ari, before.best, before.t, before.groups, after.f1, after.ari,
                    after.best, after.t, after.groups);
        // The run ends here, so the experimental rule below is not applied on top of the
        // application's check.
        return 0;
    }
    // Kept because sim is overwritten by the rule, while the reports show both values of a pair.
    const SimMatrix sim0 = sim;
    const double t = before.t;
    const long n = sim.rows();
    const double b_out = env("GEO_BOUT", 0.35);
    const int topk = int(env("GEO_TOPK", 12));
    // Pairs are stored with the smaller index first, so two clips that list each other give one
    // entry.
    std::set<std::pair<long, long>> cand;
    for (long i = 0; i < n; ++i) {
        std::vector<long> o;
        for (long j = 0; j < n; ++j)
            if (j != i) o.push_back(j);
        std::sort(o.begin(), o.end(), [&](long x, long y) { return sim(i, x) > sim(i, y); });
        // A clip proposes its GEO_TOPK most similar others, but only those above t - 0.35 by
        // default: with t = 0.5, a neighbour at 0.10 is left out. One side's proposal is enough.
        for (int k = 0; k < topk && k < int(o.size()); ++k)
            if (sim(i, o[size_t(k)]) - t > -b_out) cand.insert({std::min(i, o[size_t(k)]), std::max(i, o[size_t(k)])});
    }
    // Copied into a vector so that a pair has a position; g and tent use the same positions.
    std::vector<std::pair<long, long>> cv(cand.begin(), cand.end());
    std::vector<int> g(cv.size()), tent(cv.size());
    std::atomic<size_t> next{0};
    const float ratio = float(env("GEO_RATIO", 0.9));
    const double tol = env("GEO_TOL", 0.03);
    {
        std::vector<std::jthread> pool;
        for (int x = 0; x < 12; ++x)
            pool.emplace_back([&] {
                for (size_t k; (k = next++) < cv.size();) {
                    // Seeded from the pair itself, so its score does not depend on which thread
                    // takes it or in what order.
                    std::mt19937 gen(unsigned(cv[k].first * 100003 + cv[k].second));
                    g[k] = core_points ? detail_score(cpts.at(infos[size_t(cv[k].first)].path.string()), cpts.at(infos[size_t(cv[k].second)].path.string()))
                                       : geo_score(*cf[size_t(cv[k].first)], *cf[size_t(cv[k].second)], ratio, tol, gen);
                    // Must be read straight after geo_score on the same thread, since the next
                    // pair overwrites it. With the application's points it stays 0.
                    tent[k] = last_tentative;
                }
            });
    }
    // How well a clip's segments match one another, and below it the mean strength of its points.
    // Both serve only the GEO_DUMP rows and do not enter the rule.
    std::vector<int> self(size_t(n), 0);
    std::vector<double> strength(size_t(n), 0);
    for (long i = 0; i < n && !core_points; ++i) {
        double sum = 0; int cnt = 0;
        for (const auto& sg : cf[size_t(i)]->segs) for (const auto& p : sg.pts) sum += p.strength, ++cnt;
        strength[size_t(i)] = cnt ? sum / cnt : 0;
    }
    if (!core_points) {
        std::mt19937 gen(3);
        for (long i = 0; i < n; ++i)
            for (auto [s, u] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{0, 2}}) {
                const auto& A = cf[size_t(i)]->segs[size_t(s)];
                const auto& B = cf[size_t(i)]->segs[size_t(u)];
                self[size_t(i)] = std::max(self[size_t(i)], ransac(tentative(A, B, ratio), A, B, tol, gen));
            }
    }
    // Columns: both names, same shot or not, similarity minus threshold, score, the two self
    // scores, tentative matches, the two mean strengths.
    if (env("GEO_DUMP", 0) > 0)
        for (size_t k = 0; k < cv.size(); ++k)
            std::printf("D %s %s %d %.4f %d %d %d %d %.3f %.3f\n", infos[size_t(cv[k].first)].path.c_str(), infos[size_t(cv[k].second)].path.c_str(),
                        labels[size_t(cv[k].first)] == labels[size_t(cv[k].second)], sim(cv[k].first, cv[k].second) - t, g[k],
                        self[size_t(cv[k].first)], self[size_t(cv[k].second)], tent[k], strength[size_t(cv[k].first)], strength[size_t(cv[k].second)]);
    // Rule: a pair matched by many consistent points is lifted above the
    // cut; a pair of clips that each match some other clip well but not each
    // other is put below it.
    const double g_hi = env("GEO_GHI", 16), g_lo = env("GEO_GLO", 8), rel = env("GEO_REL", 3), g_min = env("GEO_GMIN", 20);
    const double margin = env("GEO_MARGIN", 0.1);
    // Mode 0 moves a pair just past the cut: with t = 0.5 and margin 0.1, a lifted 0.45 becomes
    // 0.6 while 0.7 stays. Other modes shift by a fixed amount, so 0.45 becomes 0.70.
    const int mode = int(env("GEO_MODE", 0));
    const double up = env("GEO_UP", 0.25), down = env("GEO_DOWN", 0.35);
    // Scores by clip, entered in both directions. Only candidate pairs appear, so a missing
    // neighbour means not checked, not a score of 0.
    std::vector<std::vector<std::pair<long, int>>> nb(static_cast<size_t>(n));
    for (size_t k = 0; k < cv.size(); ++k) {
        nb[size_t(cv[k].first)].push_back({cv[k].second, g[k]});
        nb[size_t(cv[k].second)].push_back({cv[k].first, g[k]});
    }
    // The highest score of i with a clip other than j, or 0 if it has none.
    auto best_other = [&](long i, long j) {
        int b = 0;
        for (auto [x, v] : nb[size_t(i)])
            if (x != j) b = std::max(b, v);
        return b;
    };
    int boosted = 0, vetoed = 0;
    // The decisions use g and nb, which stay fixed, and a pair's own similarity, so the order of
    // the pairs does not affect the result.
    for (size_t k = 0; k < cv.size(); ++k) {
        const auto [i, j] = cv[k];
        const double s = sim(i, j);
        double v = s;
        if (g[k] >= g_hi) {
            v = mode == 0 ? std::max(s, t + margin) : s + up;
            ++boosted;
        } else if (g[k] <= g_lo) {
            // The smaller of the two, so both clips must have shown that they can match something.
            // A blurred or flat clip matches nothing, and its low score says little about this
            // pair.
            const double other = std::min(best_other(i, j), best_other(j, i));
            // A third clip that matches both i and j strongly ties them together, and the pair is
            // then not lowered despite its own weak score.
            bool linked = false;
            if (env("GEO_LINK", 1) > 0)
                for (auto [x, v] : nb[size_t(i)]) {
                    if (x == j || v < g_hi) continue;
                    for (auto [y, u] : nb[size_t(j)])
                        if (y == x && u >= g_hi) linked = true;
                }
            if (const char* dp = std::getenv("GEO_PAIR"); dp && (infos[size_t(i)].path.string() + "," + infos[size_t(j)].path.string() == dp || infos[size_t(j)].path.string() + "," + infos[size_t(i)].path.string() == dp))
                std::printf("pair %s-%s s-t %.3f g %d others %d %d linked %d\n", infos[size_t(i)].path.c_str(), infos[size_t(j)].path.c_str(), s - t, g[k], best_other(i, j), best_other(j, i), int(linked));
            // With g = 5 and best others of 24 and 30, 24 reaches both 20 and 3 * 5 = 15, so the
            // pair is lowered. The floor of 4 keeps a score near 0 from making the ratio trivial
            // to meet.
            if (!linked && other >= g_min && other >= rel * std::max(g[k], 4)) {
                v = mode == 0 ? std::min(s, t - margin) : s - down;
                ++vetoed;
                if (env("GEO_VERBOSE", 0) > 0)
                    std::printf("veto %s %s same %d s-t %.3f g %d others %d %d\n", infos[size_t(i)].path.c_str(), infos[size_t(j)].path.c_str(),
                                labels[size_t(i)] == labels[size_t(j)] ? 1 : 0, s - t, g[k], best_other(i, j), best_other(j, i));
            }
        }
        // Both halves are written because the grouping needs a symmetric matrix.
        sim(i, j) = sim(j, i) = v;
    }
    if (env("GEO_VERBOSE", 0) > 0) std::printf("boosted %d vetoed %d\n", boosted, vetoed);
    // The threshold is suggested afresh from the changed similarities, so after.t can differ from
    // t; the reports measure old values against t and new ones against after.t.
    const Scored after = score_sim(sim, labels);
    if (env("GEO_ERR", 0) > 0) {
        const MergeHistory h = _agglomerate(sim);
        const Partition p = cluster_by_threshold(h, after.t);
        std::map<std::string, std::set<size_t>> parts;
        for (size_t gi = 0; gi < p.size(); ++gi) {
            std::map<std::string, int> cnt;
            for (int i : p[gi]) ++cnt[labels[size_t(i)]], parts[labels[size_t(i)]].insert(gi);
            if (cnt.size() > 1) {
                std::printf("mixed:");
                for (int i : p[gi]) std::printf(" %s(%s)", infos[size_t(i)].path.c_str(), labels[size_t(i)].c_str());
                std::printf("\n");
            }
        }
        for (const auto& [l, gs] : parts)
            if (gs.size() > 1) {
                std::printf("split %s:", l.c_str());
                for (size_t gi : gs) {
                    std::printf(" [");
                    for (int i : p[gi]) if (labels[size_t(i)] == l) std::printf(" %s", infos[size_t(i)].path.c_str());
                    std::printf(" ]");
                }
                std::printf("\n");
            }
        // pairs within split shots / across mixed: s0, s, g
        std::map<std::pair<long, long>, int> gk;
        // Scores by pair for the listing; a pair that was not a candidate prints -1.
        for (size_t k = 0; k < cv.size(); ++k) gk[cv[k]] = g[k];
        for (long i = 0; i < n; ++i)
            for (long j = i + 1; j < n; ++j) {
                const bool same = labels[size_t(i)] == labels[size_t(j)];
                // Only pairs inside a shot that was split are listed.
                if (!same || parts[labels[size_t(i)]].size() < 2) continue;
                auto it = gk.find({i, j});
                std::printf("  within %s-%s s0-t %.3f s-t %.3f g %d\n", infos[size_t(i)].path.c_str(), infos[size_t(j)].path.c_str(), sim0(i, j) - t, sim(i, j) - after.t, it == gk.end() ? -1 : it->second);
            }
    }
    if (env("GEO_VERBOSE", 0) > 0) {
        const MergeHistory h = _agglomerate(sim);
        for (int step = 1; step < h.steps(); ++step) {
            const Partition p = h.partition(step);
            bool mixed = false;
            for (const auto& grp : p)
                for (int i : grp) mixed |= labels[size_t(i)] != labels[size_t(grp[0])];
            const double v = h.value(step);
            if (v > after.t - 0.3 && v < after.t + 0.4)
                std::printf("  merge %d %.3f%s\n", step, v, mixed ? " mixed" : "");
            // Mixed merges above the cut are the ones the grouping accepts, so their details are
            // printed.
            if (mixed && v > after.t) {
                // the merged group: the one in p not in the previous partition
                const Partition q = h.partition(step - 1);
                // A group counts as new when its exact member list is absent from the previous
                // partition, which relies on untouched groups keeping their member order.
                std::set<std::vector<int>> old(q.begin(), q.end());
                for (const auto& grp : p) {
                    if (old.count(grp)) continue;
                    std::map<std::string, int> cnt;
                    for (int i : grp) ++cnt[labels[size_t(i)]];
                    for (auto& [l, k] : cnt) std::printf("    %s x%d", l.c_str(), k);
                    std::printf("\n");
                    std::map<std::pair<long, long>, int> gk;
                    for (size_t k = 0; k < cv.size(); ++k) gk[cv[k]] = g[k];
                    // Going through a < b lists a pair once and fits the key order of gk.
                    for (int a : grp)
                        for (int b : grp)
                            if (a < b && labels[size_t(a)] != labels[size_t(b)]) {
                                auto it = gk.find({a, b});
                                std::printf("      %s-%s s0 %.3f s %.3f g %d\n", infos[size_t(a)].path.c_str(), infos[size_t(b)].path.c_str(), sim0(a, b), sim(a, b), it == gk.end() ? -1 : it->second);
                            }
                }
            }
        }
    }
    std::printf("%zu clips, %zu pairs checked | before F1 %.4f ARI %.4f best %.4f t %.3f groups %zu | after F1 %.4f ARI "
                "%.4f best %.4f t %.3f groups %zu\n",
                labels.size(), cv.size(), before.f1, before.ari, before.best, before.t, before.groups, after.f1, after.ari,
                after.best, after.t, after.groups);
    return 0;
}

int pairs_cmd(const fs::path& vectors, const fs::path& feats_path, const fs::path& labels_path) {
    const auto clips = load_vectors(vectors);
    const auto feats = load_feats(feats_path);
    std::map<std::string, size_t> fidx;
    for (size_t i = 0; i < feats.size(); ++i) fidx[feats[i].name] = i;
    const auto labels_json = nlohmann::json::parse(*read_file(labels_path));
    std::vector<VideoInfo> infos;
    std::vector<std::string> labels;
    std::vector<const ClipFeats*> cf;
    for (const auto& c : clips) {
        // No clip is filtered out in this command, so position i means the same clip in clips,
        // infos, labels and cf.
        infos.push_back({c.name, condense_frames(c.frames), int(c.frames.size())});
        labels.push_back(labels_json.value(c.name, "?"));
        cf.push_back(&feats.at(fidx.at(c.name)));
    }
    const SimMatrix sim = similarity_matrix(adapt_fingerprints(infos), Centring::none);
    const MergeHistory h = _agglomerate(sim);
    const double t = suggest_threshold(h).value_or(0.5);
    const long n = sim.rows();
    const double band = env("GEO_BAND", 0.35);
    const int topk = int(env("GEO_TOPK", 12));
    // Candidates are chosen as in eval_cmd, here around the threshold of the unadjusted
    // similarities and with the lower limit included.
    std::set<std::pair<long, long>> cand;
    for (long i = 0; i < n; ++i) {
        std::vector<long> o;
        for (long j = 0; j < n; ++j)
            if (j != i) o.push_back(j);
        std::sort(o.begin(), o.end(), [&](long x, long y) { return sim(i, x) > sim(i, y); });
        for (int k = 0; k < topk && k < int(o.size()); ++k)
            if (sim(i, o[size_t(k)]) >= t - band) cand.insert({std::min(i, o[size_t(k)]), std::max(i, o[size_t(k)])});
    }
    std::vector<std::pair<long, long>> cv(cand.begin(), cand.end());
    // One score per segment pair, stored at s * 3 + u: segment 1 against segment 2 is at 5.
    std::vector<std::array<int, 9>> score(cv.size());
    std::atomic<size_t> next{0};
    const float ratio = float(env("GEO_RATIO", 0.85));
    const double tol = env("GEO_TOL", 0.025);
    auto work = [&] {
        // A generator for each thread, as std::mt19937 may not be used from several threads at
        // once without a lock.
        std::mt19937 gen(7);
        for (size_t k; (k = next++) < cv.size();) {
            const auto [i, j] = cv[k];
            for (int s = 0; s < 3; ++s)
                for (int u = 0; u < 3; ++u) {
                    const auto& A = cf[size_t(i)]->segs[size_t(s)];
                    const auto& B = cf[size_t(j)]->segs[size_t(u)];
                    score[k][size_t(s * 3 + u)] = ransac(tentative(A, B, ratio), A, B, tol, gen);
                }
        }
    };
    {
        // The block ends by joining the threads, so the scores are complete when printing starts.
        std::vector<std::jthread> pool;
        for (int x = 0; x < 12; ++x) pool.emplace_back(work);
    }
    std::printf("threshold %.3f, %zu candidate pairs\n", t, cv.size());
    // g: the best over segment pairs of the same position, and over all
    for (size_t k = 0; k < cv.size(); ++k) {
        const auto [i, j] = cv[k];
        int diag = 0, all = 0;
        // Positions 0, 4 and 8 hold the pairs of equal segments.
        for (int s = 0; s < 3; ++s) diag = std::max(diag, score[k][size_t(s * 4)]);
        for (int v : score[k]) all = std::max(all, v);
        // Columns: both names, same shot or not, the similarity itself (not minus the threshold),
        // best score at equal positions, best score overall.
        std::printf("P %s %s %d %.4f %d %d\n", clips[size_t(i)].name.c_str(), clips[size_t(j)].name.c_str(),
                    labels[size_t(i)] == labels[size_t(j)] ? 1 : 0, sim(i, j), diag, all);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The program name is left out, so a[0] is the command. A command runs only with its exact
    // number of arguments; anything else prints the usage and returns 2.
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 3 && a[0] == "feats") return feats_cmd(a[1], a[2]);
    if (a.size() == 3 && a[0] == "cfeats") return cfeats_cmd(a[1], a[2]);
    if (a.size() == 4 && a[0] == "clips") return clips_cmd(a[1], a[2], a[3]);
    if (a.size() == 2 && a[0] == "time") {
        // time of detail_score over every pair of the first 60 clips, and of decoding
        const auto pts = load_cfeats(a[1]);
        std::vector<const ClipPoints*> v;
        for (const auto& [k, p] : pts) v.push_back(&p);
        // Sixty clips give 60 * 59 / 2 = 1770 pairs; fewer clips are all used.
        v.resize(std::min<size_t>(v.size(), 60));
        const auto t0 = std::chrono::steady_clock::now();
        long n = 0, sum = 0;
        for (size_t i = 0; i < v.size(); ++i)
            for (size_t j = i + 1; j < v.size(); ++j) sum += detail_score(*v[i], *v[j]), ++n;
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        // Encodes the first clip again to get its cache bytes, so the file must hold at least one
        // clip.
        const std::string blob = encode_points(*v[0]);
        const auto t1 = std::chrono::steady_clock::now();
        // The point counts go into sum, which is printed at the end, so the decoding cannot be
        // dropped as unused work.
        for (int k = 0; k < 1000; ++k) sum += decode_points(blob)->frames[0].points.size();
        const double dus = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t1).count() / 1000;
        std::printf("%ld pairs: %.1f us per pair; decode %.1f us per clip (%zu bytes) [%ld]\n", n, us / double(n), dus, blob.size(), sum);
        return 0;
    }
    if (a.size() == 4 && a[0] == "pairs") return pairs_cmd(a[1], a[2], a[3]);
    if (a.size() == 4 && a[0] == "eval") return eval_cmd(a[1], a[2], a[3]);
    std::fprintf(stderr, "usage: geo_lab feats FRAMES OUT.bin | pairs VECTORS.bin FEATS.bin LABELS.json\n");
    return 2;
}
