#pragma once
// The local detail the frame descriptor keeps of a frame (see
// core/detail.hpp): the strongest of its dense SIFT patterns with their
// visual words and codes, and a smaller copy of the frame, whose coarser
// patterns are found only for the frames a clip keeps.
#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "core/detail.hpp"
#include "core/features/dsift.hpp"
#include "core/features/image.hpp"
#include "core/features/vlad.hpp"

namespace ostrel::core::features {

struct DetailLayout {
    int fine_points = 128;      // strongest patterns of the working frame
    int coarse_points = 64;     // ... of the frame at coarse_scale of the working size (zoomed takes)
    float coarse_scale = 0.6f;
    int coarser_points = 0;     // ... and of it again at coarse_scale (takes zoomed further)
    int grid_x = 8, grid_y = 4;  // at most points / (grid_x * grid_y) in each cell, so they spread over the frame
};

// What one frame keeps until its clip's frames are known.
struct FrameDetail {
    int width = 0, height = 0;        // the working frame
    std::vector<DetailPoint> fine;    // its strongest patterns
    int coarse_width = 0, coarse_height = 0;
    std::vector<std::uint8_t> coarse;  // luma of the smaller copy, row-major
};

// 256-bit codes of descriptors: the signs of fixed random projections of a
// descriptor less the codebook's mean, so near descriptors share most bits.
class DetailCoder {
public:
    explicit DetailCoder(const Codebook& codebook);
    // Codes of the given rows of `desc`.
    void code(const SiftMatrix& desc, const std::vector<Eigen::Index>& rows,
              std::vector<std::array<std::uint64_t, DETAIL_WORDS>>& out) const;

private:
    Eigen::RowVectorXf mean_;
    Eigen::MatrixXf proj_;  // SIFT_DIM x DETAIL_BITS
};

// The strongest points of one dense SIFT pass (at most `count`, spread over
// the grid), positions scaled by `to_frame` into the working frame.
void strongest_points(const std::vector<SiftPoint>& where, const SiftMatrix& desc, const Eigen::VectorXi& words,
                      int width, int height, int count, const DetailLayout& layout, float to_frame,
                      const DetailCoder& coder, std::vector<DetailPoint>& out);

}  // namespace ostrel::core::features
