// GCC 12 warns falsely inside Eigen's AVX-512 product kernels (its
// _mm512_undefined_* intrinsics count as uninitialised); nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "core/similarity.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace ostrel::core {

namespace {

using MatF = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Rows per block of the products: the float32 block is ROW_BLOCK x n, so a
// list of 10,000 clips needs 20 MB of scratch beside the result.
constexpr Eigen::Index ROW_BLOCK = 512;

// Asks for huge pages on the 2 MiB-aligned part of a large, not yet touched
// buffer: one page fault per 2 MiB instead of per 4 KiB, a large share of
// the time of filling a big matrix on virtual machines. Only advice.
void prefer_huge_pages(void* data, size_t bytes) {
    constexpr uintptr_t HUGE_PAGE = uintptr_t(2) << 20;
    const auto begin = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(HUGE_PAGE - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

// Content similarity: for every segment the clips' rows, centred over the
// list (4 clips or more) and scaled to unit length, are multiplied with their
// own transpose in float32, and the products are summed in float64 (in
// segment order) and divided by the number of segments. The products are
// taken a block of rows at a time against the columns up to the block's end
// (the lower triangle), the block's entries are finished at once (sum,
// duration penalty) and the triangle is mirrored at the end: half the work
// of full products, one pass over the result, and an exactly symmetric
// matrix.
SimMatrix similarity_matrix(std::span<const VideoInfo> infos) {
    const Eigen::Index n = static_cast<Eigen::Index>(infos.size());
    if (n == 0) throw std::invalid_argument("similarity_matrix: no fingerprints");
    const Eigen::Index segs = infos[0].fingerprint.rows();
    const Eigen::Index dim = infos[0].fingerprint.cols();
    if (segs < 1) throw std::invalid_argument("similarity_matrix: empty fingerprint");
    for (const auto& v : infos)
        if (v.fingerprint.rows() != segs || v.fingerprint.cols() != dim)
            throw std::invalid_argument("similarity_matrix: fingerprints of different shapes");

    // Unit vectors, one n x D matrix per segment.
    std::vector<MatF> units(static_cast<size_t>(segs));
    for (Eigen::Index s = 0; s < segs; ++s) {
        MatF& u = units[static_cast<size_t>(s)];
        u.resize(n, dim);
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
    }

    std::vector<double> d(static_cast<size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) d[static_cast<size_t>(i)] = infos[static_cast<size_t>(i)].frame_count;
    const double nseg = static_cast<double>(segs);

    SimMatrix c(n, n);  // every entry is written below
    prefer_huge_pages(c.data(), static_cast<size_t>(c.size()) * sizeof(double));
    // Scratch for one block of rows per segment, allocated once: large
    // buffers freed and allocated again would be new pages every time.
    std::vector<MatF> blocks(static_cast<size_t>(segs), MatF(std::min(ROW_BLOCK, n), n));
    for (Eigen::Index b = 0; b < n; b += ROW_BLOCK) {
        const Eigen::Index rows = std::min(ROW_BLOCK, n - b);
        const Eigen::Index cols = b + rows;
        for (Eigen::Index s = 0; s < segs; ++s) {
            const MatF& u = units[static_cast<size_t>(s)];
            blocks[static_cast<size_t>(s)].topLeftCorner(rows, cols).noalias() =
                u.middleRows(b, rows) * u.topRows(cols).transpose();
        }
        // Finish the block's rows: plain loops over contiguous memory, which
        // the compiler vectorises. Summing segment by segment into the row
        // keeps the order 0, 1, 2 of the float64 sum.
        for (Eigen::Index r = 0; r < rows; ++r) {
            const Eigen::Index i = b + r;
            double* out = c.row(i).data();
            const float* p0 = blocks[0].row(r).data();
            for (Eigen::Index j = 0; j < i; ++j) out[j] = static_cast<double>(p0[j]);
            for (size_t s = 1; s < blocks.size(); ++s) {
                const float* ps = blocks[s].row(r).data();
                for (Eigen::Index j = 0; j < i; ++j) out[j] += static_cast<double>(ps[j]);
            }
            const double di = d[static_cast<size_t>(i)];
            const double* dj = d.data();
            for (Eigen::Index j = 0; j < i; ++j) {
                const double ratio = std::min(di, dj[j]) / std::max(di, dj[j]);
                out[j] = out[j] / nseg - DURATION_PENALTY_WEIGHT * (1.0 - ratio);
            }
            out[i] = 1.0;
        }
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
