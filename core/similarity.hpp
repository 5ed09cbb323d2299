#pragma once
// Similarity of every pair of clips: centred segment-wise cosine minus a
// penalty for different lengths.
#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <span>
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

// The strict upper triangle of a similarity matrix (i < j), packed row by
// row: half the memory of the matrix, and what the grouping works on. Entry
// (i, j) and (j, i) of the matrix are the same value; the diagonal is 1.0.
class SimTriangle {
public:
    SimTriangle() = default;
    explicit SimTriangle(Eigen::Index n);  // entries not yet written

    Eigen::Index n() const { return n_; }
    // Offset of row i's first entry (column i + 1) in a table of dim rows.
    static size_t row_start(size_t i, size_t dim) { return i * dim - i * (i + 1) / 2; }
    // Row i as an array indexed by the column j (only j > i is valid).
    double* row(Eigen::Index i) { return buf_.data() + row_start(size_t(i), size_t(n_)) - size_t(i) - 1; }
    const double* row(Eigen::Index i) const {
        return buf_.data() + row_start(size_t(i), size_t(n_)) - size_t(i) - 1;
    }
    // Any entry of the matrix.
    double operator()(Eigen::Index i, Eigen::Index j) const {
        return i == j ? 1.0 : i < j ? row(i)[j] : row(j)[i];
    }
    double* data() { return buf_.data(); }

private:
    Eigen::Index n_ = 0;
    BigBuffer buf_;
};

// n x n, symmetric, diagonal exactly 1.0. Throws std::invalid_argument for an
// empty list or fingerprints of different shapes.
SimMatrix similarity_matrix(std::span<const VideoInfo> infos);

// The same values as similarity_matrix, upper triangle only.
SimTriangle similarity_triangle(std::span<const VideoInfo> infos);

// Row k of similarity_matrix(infos), bit for bit, at the cost of one row:
// what placing one clip among many needs.
std::vector<double> similarity_row(std::span<const VideoInfo> infos, size_t k);
// The same over clips held elsewhere, so that a caller placing many clips
// need not copy them for each.
std::vector<double> similarity_row(std::span<const VideoInfo* const> infos, size_t k);

}  // namespace ostrel::core
