// GCC 12 warns falsely inside Eigen's AVX-512 kernels (its
// _mm512_undefined_* intrinsics count as uninitialised); nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include "core/features/detail_points.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ostrel::core::features {

namespace {

// A fixed sequence of standard normal numbers (splitmix64, Box-Muller): the
// same projections on every machine, nothing to learn or to store.
class Normals {
public:
    // Each pair of uniform draws yields two normals: the cosine one is returned now, the sine one
    // is kept for the next call.
    double next() {
        if (spare_) {
            spare_ = false;
            return kept_;
        }
        // The shift leaves 53 bits, which a double holds exactly; adding one keeps u1 off zero,
        // where the logarithm is infinite.
        const double u1 = (double(bits() >> 11) + 1.0) / 9007199254740993.0;  // (0, 1]
        const double u2 = double(bits() >> 11) / 9007199254740992.0;         // [0, 1)
        const double r = std::sqrt(-2.0 * std::log(u1));
        kept_ = r * std::sin(2 * std::numbers::pi * u2);
        spare_ = true;
        return r * std::cos(2 * std::numbers::pi * u2);
    }

private:
    std::uint64_t bits() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Each coder starts from this same state; with another start, codes made before and after
    // could not be compared.
    std::uint64_t state_ = 0x6f7374726c646574ULL;
    double kept_ = 0;
    bool spare_ = false;
};

}  // namespace

DetailCoder::DetailCoder(const Codebook& codebook)
    : mean_(codebook.colwise().mean()), proj_(SIFT_DIM, DETAIL_BITS) {
    Normals n;
    // The fill order, column by column, is part of the result: swapping the loops would give other
    // projections and so other codes.
    for (Eigen::Index c = 0; c < proj_.cols(); ++c)
        for (Eigen::Index r = 0; r < proj_.rows(); ++r) proj_(r, c) = float(n.next());
}

void DetailCoder::code(const SiftMatrix& desc, const std::vector<Eigen::Index>& rows,
                       std::vector<std::array<std::uint64_t, DETAIL_WORDS>>& out) const {
    Eigen::MatrixXf x(Eigen::Index(rows.size()), SIFT_DIM);
    // Descriptors have no negative entries; without removing the mean, their common part would
    // push many signs the same way.
    for (size_t i = 0; i < rows.size(); ++i) x.row(Eigen::Index(i)) = desc.row(rows[i]) - mean_;
    const Eigen::MatrixXf y = x * proj_;
    // Clears all bits first, as the loop only sets them. Bit 70, for example, is bit 6 of word 1.
    out.assign(rows.size(), {});
    for (size_t i = 0; i < rows.size(); ++i)
        for (int b = 0; b < DETAIL_BITS; ++b)
            if (y(Eigen::Index(i), b) > 0) out[i][size_t(b / 64)] |= std::uint64_t(1) << (b % 64);
}

void strongest_points(const std::vector<SiftPoint>& where, const SiftMatrix& desc, const Eigen::VectorXi& words,
                      int width, int height, int count, const DetailLayout& layout, float to_frame,
                      const DetailCoder& coder, std::vector<DetailPoint>& out) {
    std::vector<Eigen::Index> order;
    order.reserve(where.size());
    for (size_t i = 0; i < where.size(); ++i)
        if (where[i].strength > 0) order.push_back(Eigen::Index(i));
    // Strongest first; equal strengths in grid order, so the choice is fixed.
    std::stable_sort(order.begin(), order.end(),
                     [&](Eigen::Index a, Eigen::Index b) { return where[size_t(a)].strength > where[size_t(b)].strength; });
    const int cells = layout.grid_x * layout.grid_y;
    // With 128 points on 8 x 4 cells, each cell may give 4. Places a poor cell leaves unused are
    // not passed on, so fewer than `count` points can result.
    const int per_cell = std::max(1, count / cells);
    std::vector<int> in_cell(size_t(cells), 0);
    std::vector<Eigen::Index> keep;
    for (Eigen::Index i : order) {
        if (int(keep.size()) >= count) break;
        const SiftPoint& p = where[size_t(i)];
        const int cx = std::clamp(int(p.x * float(layout.grid_x) / float(width)), 0, layout.grid_x - 1);
        const int cy = std::clamp(int(p.y * float(layout.grid_y) / float(height)), 0, layout.grid_y - 1);
        // A reference, so the increment below reaches the cell's counter.
        int& c = in_cell[size_t(cy * layout.grid_x + cx)];
        if (c >= per_cell) continue;
        ++c;
        keep.push_back(i);
    }
    std::vector<std::array<std::uint64_t, DETAIL_WORDS>> codes;
    coder.code(desc, keep, codes);
    for (size_t k = 0; k < keep.size(); ++k) {
        const SiftPoint& p = where[size_t(keep[k])];
        DetailPoint d;
        // Positions are stored in sixteenths of a working-frame pixel. With to_frame = 256 / 154,
        // x = 60 becomes 99.74 and is stored as 1596.
        d.x = std::uint16_t(std::clamp(std::lround(p.x * to_frame * 16.0f), 0L, 65535L));
        d.y = std::uint16_t(std::clamp(std::lround(p.y * to_frame * 16.0f), 0L, 65535L));
        // One byte holds the word unchanged only for codebooks of at most 256 centres.
        d.word = std::uint8_t(words[keep[k]]);
        d.code = codes[k];
        // Appends without clearing, so passes at several scales can gather in one list.
        out.push_back(d);
    }
}

}  // namespace ostrel::core::features
