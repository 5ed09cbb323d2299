// GCC 12 warns falsely inside Eigen's AVX-512 kernels (its _mm512_undefined_*
// intrinsics count as uninitialised); nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "core/similarity.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ostrel::core {

namespace {

constexpr size_t HUGE_PAGE = size_t(2) << 20;

// Asks for huge pages on the 2 MiB-aligned part of a large, not yet touched
// buffer. Only advice.
void prefer_huge_pages(void* data, size_t bytes) {
    const auto begin = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(HUGE_PAGE - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

void BigBuffer::Free::operator()(double* p) const { std::free(p); }

BigBuffer::BigBuffer(size_t count) {
    const size_t bytes = std::max<size_t>(count * sizeof(double), 64);
    const size_t align = bytes >= HUGE_PAGE ? HUGE_PAGE : 64;
    const size_t rounded = (bytes + align - 1) / align * align;
    auto* p = static_cast<double*>(std::aligned_alloc(align, rounded));
    if (!p) throw std::bad_alloc();
    if (align == HUGE_PAGE) prefer_huge_pages(p, rounded);
    data_.reset(p);
}

SimTriangle::SimTriangle(Eigen::Index n) : n_(n), buf_(n > 1 ? size_for(size_t(n)) : 0) {}

namespace {

using MatF = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Lanes of the vector registers the products use.
#if defined(__AVX512F__)
constexpr size_t W = 16;
#elif defined(__AVX__)
constexpr size_t W = 8;
#else
constexpr size_t W = 4;
#endif
typedef float VecF __attribute__((vector_size(W * sizeof(float))));
struct Lane {
    VecF v;
};

constexpr size_t RB = 6;  // rows of one tile of products
constexpr size_t TP = 2;  // panels (of W clips) of one tile
// Panels per column chunk: the chunk's fingerprints stay in the cache while
// every row above it is multiplied with them.
constexpr size_t CHUNK = std::max<size_t>(TP, 256 / W / TP * TP);

// One segment's unit vectors in panels of W clips: panel p holds, for every
// component k, the k-th component of clips pW .. pW + W - 1 side by side
// (zeros past the last clip, and a few zero panels at the end).
struct Panels {
    size_t dim = 0;
    std::vector<Lane> data;
    const Lane* panel(size_t p) const { return data.data() + p * dim; }
    // Clip i's components, W floats apart.
    const float* clip(size_t i) const { return reinterpret_cast<const float*>(panel(i / W)) + i % W; }
};

struct Prepared {
    size_t n = 0;
    std::vector<Panels> segs;
    std::vector<double> frames;
};

// Stacks, centres (4 clips or more) and scales the fingerprints' rows to
// unit length, segment by segment, into panels.
// `at(i)` is the i-th of n clips.
template <class At>
Prepared prepare(size_t count, At&& at, Centring centring) {
    const Eigen::Index n = static_cast<Eigen::Index>(count);
    if (n == 0) throw std::invalid_argument("similarity_matrix: no fingerprints");
    const Eigen::Index segs = at(0).fingerprint.rows();
    const Eigen::Index dim = at(0).fingerprint.cols();
    if (segs < 1) throw std::invalid_argument("similarity_matrix: empty fingerprint");
    for (size_t i = 0; i < count; ++i)
        if (at(i).fingerprint.rows() != segs || at(i).fingerprint.cols() != dim)
            throw std::invalid_argument("similarity_matrix: fingerprints of different shapes");

    Prepared pr;
    pr.n = size_t(n);
    pr.segs.resize(size_t(segs));
    const size_t panels = (size_t(n) + W - 1) / W + TP;
    MatF u(n, dim);
    for (Eigen::Index s = 0; s < segs; ++s) {
        for (Eigen::Index i = 0; i < n; ++i) u.row(i) = at(size_t(i)).fingerprint.row(s);
        if (centring == Centring::list && n >= MIN_VIDEOS_FOR_CENTERING) {
            // The mean is summed in float64 and kept in float32.
            const Eigen::RowVectorXf mean = (u.cast<double>().colwise().sum() / double(n)).cast<float>();
            u.rowwise() -= mean;
        }
        for (Eigen::Index i = 0; i < n; ++i) {
            float len = u.row(i).norm();
            if (len == 0.0f) len = 1e-9f;
            u.row(i) /= len;
        }
        Panels& pn = pr.segs[size_t(s)];
        pn.dim = size_t(dim);
        pn.data.assign(panels * size_t(dim), Lane{});
        for (size_t i = 0; i < size_t(n); ++i) {
            auto* dst = reinterpret_cast<float*>(pn.data.data() + i / W * size_t(dim)) + i % W;
            const float* src = u.row(Eigen::Index(i)).data();
            for (size_t k = 0; k < size_t(dim); ++k) dst[k * W] = src[k];
        }
    }
    pr.frames.resize(size_t(n));
    for (size_t i = 0; i < size_t(n); ++i) pr.frames[i] = at(i).frame_count;
    return pr;
}

Prepared prepare(std::span<const VideoInfo> infos, Centring centring) {
    return prepare(infos.size(), [&](size_t i) -> const VideoInfo& { return infos[i]; }, centring);
}

// Dot products of clips i[0..R-1] with the clips of panels p .. p + TP - 1,
// one segment. Every product is summed over k in increasing order, one fused
// multiply-add a step, in its own lane, whatever the tile: a pair's value
// does not depend on where it lies in the matrix, so a row computed alone
// equals the matrix's row bit for bit.
template <size_t R>
void tile(const Panels& pn, const size_t (&rows)[R], size_t p, float (&out)[R][TP * W]) {
    VecF acc[R][TP] = {};
    const float* a[R];
    for (size_t r = 0; r < R; ++r) a[r] = pn.clip(rows[r]);
    const Lane* b = pn.panel(p);
    const size_t dim = pn.dim;
    for (size_t k = 0; k < dim; ++k) {
        VecF bk[TP];
        for (size_t q = 0; q < TP; ++q) bk[q] = b[q * dim + k].v;
        for (size_t r = 0; r < R; ++r) {
            const float x = a[r][k * W];
            for (size_t q = 0; q < TP; ++q) acc[r][q] += bk[q] * x;
        }
    }
    for (size_t r = 0; r < R; ++r)
        for (size_t q = 0; q < TP; ++q)
            for (size_t l = 0; l < W; ++l) out[r][q * W + l] = acc[r][q][l];
}

// The similarity from the per-segment products (summed in float64 in
// segment order) and the two clips' lengths.
struct Finisher {
    double nseg;
    double operator()(double content, double di, double dj) const {
        const double ratio = std::min(di, dj) / std::max(di, dj);
        return content / nseg - DURATION_PENALTY_WEIGHT * (1.0 - ratio);
    }
};

// Computes the entries (i, j), i < j, of rows [row_begin, row_end),
// writing each row's run of a column chunk from place(i, j0), the address of
// entry (i, j0), on, the entries of one row Stride values apart. `res`
// holds the products of one tile.
template <size_t Stride, class Place>
void fill_rows(const Prepared& pr, const Place& place, size_t row_begin, size_t row_end, std::vector<float>& res) {
    const size_t n = pr.n;
    const size_t segs = pr.segs.size();
    const size_t panels = (n + W - 1) / W;
    const Finisher finish{double(segs)};
    auto seg_res = [&](size_t s) { return reinterpret_cast<float(*)[TP * W]>(res.data() + s * RB * TP * W); };
    for (size_t c0 = 0; c0 < panels; c0 += CHUNK) {
        const size_t c1 = std::min(panels, c0 + CHUNK);
        const size_t col_end = std::min(n, c1 * W);
        for (size_t i0 = row_begin; i0 < row_end && i0 + 1 < col_end; i0 += RB) {
            size_t rows[RB];
            for (size_t r = 0; r < RB; ++r) rows[r] = std::min(i0 + r, n - 1);
            for (size_t p = std::max(c0, (i0 + 1) / W); p < c1; p += TP) {
                for (size_t s = 0; s < segs; ++s)
                    tile<RB>(pr.segs[s], rows, p, *reinterpret_cast<float(*)[RB][TP * W]>(seg_res(s)));
                const size_t jend = std::min(col_end, (p + TP) * W);
                for (size_t r = 0; r < RB && i0 + r < row_end; ++r) {
                    const size_t i = i0 + r;
                    const size_t j0 = std::max(p * W, i + 1);
                    if (j0 >= jend) continue;
                    const double di = pr.frames[i];
                    double* out = place(i, j0);
                    for (size_t j = j0; j < jend; ++j) {
                        const size_t l = j - p * W;
                        double c = seg_res(0)[r][l];
                        for (size_t s = 1; s < segs; ++s) c += double(seg_res(s)[r][l]);
                        out[(j - j0) * Stride] = finish(c, di, pr.frames[j]);
                    }
                }
            }
        }
    }
}

// Every entry (i, j), i < j, on all cores: the rows are cut into runs of
// about equal numbers of entries (row i has n - 1 - i), at multiples of 24
// so that no two threads write one tile's cache lines. A pair's value does
// not depend on who computes it.
template <size_t Stride, class Place>
void fill_upper(const Prepared& pr, const Place& place) {
    const size_t n = pr.n;
    const size_t workers = n >= 2048 ? std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8) : 1;
    std::vector<size_t> cut{0};
    for (size_t w = 1; w < workers; ++w) {
        const double f = double(w) / double(workers);
        const auto r = size_t(double(n) * (1.0 - std::sqrt(1.0 - f))) / 24 * 24;
        if (r > cut.back() && r < n) cut.push_back(r);
    }
    cut.push_back(n);
    std::vector<std::vector<float>> res(cut.size() - 1, std::vector<float>(pr.segs.size() * RB * TP * W));
    {
        std::vector<std::jthread> others;
        for (size_t w = 1; w + 1 < cut.size(); ++w)
            others.emplace_back([&, w] { fill_rows<Stride>(pr, place, cut[w], cut[w + 1], res[w]); });
        fill_rows<Stride>(pr, place, cut[0], cut[1], res[0]);
    }
}

}  // namespace

// Content similarity: for every segment the clips' rows, centred over the
// list (4 clips or more) and scaled to unit length, are multiplied pairwise
// in float32; the products are summed in float64 (in segment order) and
// divided by the number of segments. Only pairs i < j are computed, a tile
// of rows against a chunk of columns at a time, and each entry is finished
// at once (sum, duration penalty) and written once.
SimTriangle similarity_triangle(std::span<const VideoInfo> infos, Centring centring) {
    const Prepared pr = prepare(infos, centring);
    SimTriangle t(Eigen::Index(pr.n));
    double* base = t.data();
    const size_t n = pr.n;
    fill_upper<SimTriangle::TILE>(pr, [&](size_t i, size_t j0) { return base + SimTriangle::offset(i, j0, n); });
    return t;
}

SimMatrix similarity_matrix(std::span<const VideoInfo> infos, Centring centring) {
    const Prepared pr = prepare(infos, centring);
    const Eigen::Index n = Eigen::Index(pr.n);
    SimMatrix c(n, n);  // every entry is written below
    prefer_huge_pages(c.data(), size_t(c.size()) * sizeof(double));
    fill_upper<1>(pr, [&](size_t i, size_t j0) { return c.row(Eigen::Index(i)).data() + j0; });
    // Diagonal, then the upper triangle mirrored in tiles, so both sides
    // stay in cache.
    constexpr Eigen::Index T = 64;
    for (Eigen::Index i = 0; i < n; ++i) c(i, i) = 1.0;
    for (Eigen::Index bi = 0; bi < n; bi += T)
        for (Eigen::Index bj = 0; bj <= bi; bj += T)
            for (Eigen::Index i = bi; i < std::min(bi + T, n); ++i)
                for (Eigen::Index j = bj; j < std::min({bj + T, n, i}); ++j) c(i, j) = c(j, i);
    return c;
}

namespace {

std::vector<double> row_of(const Prepared& pr, size_t k) {
    const size_t n = pr.n, segs = pr.segs.size();
    const Finisher finish{double(segs)};
    std::vector<double> out(n);
    std::vector<float> res(segs * TP * W);
    const size_t rows[1] = {k};
    for (size_t p = 0; p * W < n; p += TP) {
        for (size_t s = 0; s < segs; ++s)
            tile<1>(pr.segs[s], rows, p, *reinterpret_cast<float(*)[1][TP * W]>(res.data() + s * TP * W));
        for (size_t j = p * W; j < std::min(n, (p + TP) * W); ++j) {
            const size_t l = j - p * W;
            double c = res[l];
            for (size_t s = 1; s < segs; ++s) c += double(res[s * TP * W + l]);
            out[j] = finish(c, pr.frames[k], pr.frames[j]);
        }
    }
    out[k] = 1.0;
    return out;
}

}  // namespace

std::vector<double> similarity_row(std::span<const VideoInfo> infos, size_t k, Centring centring) {
    if (k >= infos.size()) throw std::out_of_range("similarity_row: no such clip");
    return row_of(prepare(infos, centring), k);
}

struct SimilarityRows::Ready {
    Prepared prepared;
};

SimilarityRows::SimilarityRows(std::span<const VideoInfo> infos, Centring centring)
    : ready_(std::make_unique<Ready>(Ready{prepare(infos, centring)})) {}
SimilarityRows::~SimilarityRows() = default;
SimilarityRows::SimilarityRows(SimilarityRows&&) noexcept = default;
SimilarityRows& SimilarityRows::operator=(SimilarityRows&&) noexcept = default;
size_t SimilarityRows::size() const { return ready_->prepared.n; }

std::vector<double> SimilarityRows::row(size_t k) const {
    if (k >= size()) throw std::out_of_range("similarity_row: no such clip");
    return row_of(ready_->prepared, k);
}

std::vector<double> similarity_row(std::span<const VideoInfo* const> infos, size_t k, Centring centring) {
    if (k >= infos.size()) throw std::out_of_range("similarity_row: no such clip");
    return row_of(prepare(infos.size(), [&](size_t i) -> const VideoInfo& { return *infos[i]; }, centring), k);
}

}  // namespace ostrel::core
