// GCC 12 warns falsely inside Eigen's AVX-512 product kernels (its
// _mm512_undefined_* intrinsics count as uninitialised); nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "core/similarity.hpp"

#include <algorithm>
#include <stdexcept>

namespace ostrel::core {

namespace {

using MatF = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Rows per block of the products: the float32 block is ROW_BLOCK x n, so a
// list of 10,000 clips needs 20 MB of scratch beside the result.
constexpr Eigen::Index ROW_BLOCK = 512;

}  // namespace

// Content similarity: for every segment the clips' rows, centred over the
// list (4 clips or more) and scaled to unit length, are multiplied with their
// own transpose in float32, and the products are summed in float64 and
// divided by the number of segments. Only the lower triangle is computed
// (block rows against the columns up to the block's end) and then mirrored,
// which halves the work of a full product and makes the result exactly
// symmetric.
SimMatrix similarity_matrix(std::span<const VideoInfo> infos) {
    const Eigen::Index n = static_cast<Eigen::Index>(infos.size());
    if (n == 0) throw std::invalid_argument("similarity_matrix: no fingerprints");
    const Eigen::Index segs = infos[0].fingerprint.rows();
    const Eigen::Index dim = infos[0].fingerprint.cols();
    if (segs < 1) throw std::invalid_argument("similarity_matrix: empty fingerprint");
    for (const auto& v : infos)
        if (v.fingerprint.rows() != segs || v.fingerprint.cols() != dim)
            throw std::invalid_argument("similarity_matrix: fingerprints of different shapes");

    SimMatrix c = SimMatrix::Zero(n, n);
    MatF u(n, dim);
    MatF block;
    for (Eigen::Index s = 0; s < segs; ++s) {
        for (Eigen::Index i = 0; i < n; ++i) u.row(i) = infos[static_cast<size_t>(i)].fingerprint.row(s);
        if (n >= MIN_VIDEOS_FOR_CENTERING) {
            // The mean is summed in float64 and kept in float32.
            const Eigen::RowVectorXf mean = (u.cast<double>().colwise().sum() / double(n)).cast<float>();
            u.rowwise() -= mean;
        }
        for (Eigen::Index i = 0; i < n; ++i) {
            float len = u.row(i).norm();
            if (len == 0.0f) len = 1e-9f;
            u.row(i) /= len;
        }
        for (Eigen::Index b = 0; b < n; b += ROW_BLOCK) {
            const Eigen::Index rows = std::min(ROW_BLOCK, n - b);
            const Eigen::Index cols = b + rows;
            block.resize(rows, cols);
            block.noalias() = u.middleRows(b, rows) * u.topRows(cols).transpose();
            c.block(b, 0, rows, cols) += block.cast<double>();
        }
    }

    std::vector<double> d(static_cast<size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) d[static_cast<size_t>(i)] = infos[static_cast<size_t>(i)].frame_count;
    const double nseg = static_cast<double>(segs);
    for (Eigen::Index i = 0; i < n; ++i) {
        double* row = c.row(i).data();
        const double di = d[static_cast<size_t>(i)];
        for (Eigen::Index j = 0; j < i; ++j) {
            const double dj = d[static_cast<size_t>(j)];
            const double ratio = std::min(di, dj) / std::max(di, dj);
            row[j] = row[j] / nseg - DURATION_PENALTY_WEIGHT * (1.0 - ratio);
        }
        row[i] = 1.0;
    }
    // Mirror the lower triangle in tiles, so both sides stay in cache.
    constexpr Eigen::Index T = 64;
    for (Eigen::Index bi = 0; bi < n; bi += T)
        for (Eigen::Index bj = 0; bj <= bi; bj += T)
            for (Eigen::Index i = bi; i < std::min(bi + T, n); ++i)
                for (Eigen::Index j = bj; j < std::min({bj + T, n, i}); ++j) c(j, i) = c(i, j);
    return c;
}

}  // namespace ostrel::core
