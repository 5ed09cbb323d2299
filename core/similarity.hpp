#pragma once
// Similarity of every pair of clips: centred segment-wise cosine minus a
// penalty for different lengths.
#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "fingerprint.hpp"

namespace ostrel::core {

inline constexpr int MIN_VIDEOS_FOR_CENTERING = 4;
inline constexpr double DURATION_PENALTY_WEIGHT = 0.3;

using SimMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// A large buffer of doubles, not zero-filled, asked for on huge pages where
// it is large enough: one page fault per 2 MiB instead of per 4 KiB, a large
// share of the time of filling a big table on virtual machines.
class BigBuffer {
public:
    BigBuffer() = default;
    explicit BigBuffer(size_t count);
    double* data() const { return data_.get(); }

private:
    struct Free {
        void operator()(double* p) const;
    };
    std::unique_ptr<double[], Free> data_;
};

// The strict upper triangle of a similarity matrix (i < j), stored in tiles
// of TILE rows: tile t holds rows tT .. tT + T - 1 over columns tT .. dim - 1,
// and for each column its T values side by side. So a column's values for
// T consecutive rows share one cache line, and a row's values lie T apart.
// Merging two groups reads and writes two whole columns as well as two rows:
// in rows of their own, each row of a column would be one cache miss. The
// places left of each tile's diagonal (j <= i) belong to no entry. About
// half the memory of the matrix. Entry (i, j) and (j, i) of the matrix are
// the same value; the diagonal is 1.0.
class SimTriangle {
public:
    static constexpr size_t TILE = 8;

    SimTriangle() = default;
    explicit SimTriangle(Eigen::Index n);  // entries not yet written

    Eigen::Index n() const { return n_; }
    // Offset of tile t's first value in a table of dim rows.
    static size_t tile_start(size_t t, size_t dim) { return TILE * dim * t - TILE * TILE * (t * (t - 1) / 2); }
    // Offset of entry (i, j), i < j, in a table of dim rows.
    static size_t offset(size_t i, size_t j, size_t dim) {
        const size_t t = i / TILE;
        return tile_start(t, dim) + (j - t * TILE) * TILE + (i - t * TILE);
    }
    // Values (places included) of a table of dim rows.
    static size_t size_for(size_t dim) { return tile_start((dim + TILE - 1) / TILE, dim); }

    // Entry (i, j), i < j.
    double& at(Eigen::Index i, Eigen::Index j) { return buf_.data()[offset(size_t(i), size_t(j), size_t(n_))]; }
    // Any entry of the matrix.
    double operator()(Eigen::Index i, Eigen::Index j) const {
        if (i == j) return 1.0;
        const auto [r, c] = i < j ? std::pair{i, j} : std::pair{j, i};
        return buf_.data()[offset(size_t(r), size_t(c), size_t(n_))];
    }
    double* data() { return buf_.data(); }
    const double* data() const { return buf_.data(); }

private:
    Eigen::Index n_ = 0;
    BigBuffer buf_;
};

// Whether the rows are centred over the list compared (4 clips or more), or
// come centred already: fingerprints fitted to a batch are centred on the
// batch they were fitted to, so that two clips get the same value whatever
// other clips are compared with them.
enum class Centring { list, none };

// n x n, symmetric, diagonal exactly 1.0. Throws std::invalid_argument for an
// empty list or fingerprints of different shapes.
SimMatrix similarity_matrix(std::span<const VideoInfo> infos, Centring centring = Centring::list);

// The same values as similarity_matrix, upper triangle only.
SimTriangle similarity_triangle(std::span<const VideoInfo> infos, Centring centring = Centring::list);

// Row k of similarity_matrix(infos), bit for bit, at the cost of one row:
// what placing one clip among many needs.
std::vector<double> similarity_row(std::span<const VideoInfo> infos, size_t k, Centring centring = Centring::list);
// The same over clips held elsewhere, so that a caller placing many clips
// need not copy them for each.
std::vector<double> similarity_row(std::span<const VideoInfo* const> infos, size_t k,
                                   Centring centring = Centring::list);

// Clips made ready once (stacked, centred, scaled) for many rows of their
// matrix: what placing or checking many clips among the same others needs.
// row(k) equals similarity_row(infos, k) bit for bit.
class SimilarityRows {
public:
    explicit SimilarityRows(std::span<const VideoInfo> infos, Centring centring = Centring::list);
    ~SimilarityRows();
    SimilarityRows(SimilarityRows&&) noexcept;
    SimilarityRows& operator=(SimilarityRows&&) noexcept;
    size_t size() const;
    std::vector<double> row(size_t k) const;

private:
    struct Ready;
    std::unique_ptr<Ready> ready_;
};

}  // namespace ostrel::core
