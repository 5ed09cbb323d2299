#pragma once
// VLAD aggregation of local descriptors over a codebook, and the
// colour-histogram block that goes beside it.
#include <Eigen/Core>
#include <array>

#include "core/features/dsift.hpp"
#include "core/features/image.hpp"

namespace ostrel::core::features {

using Codebook = Eigen::Matrix<float, Eigen::Dynamic, SIFT_DIM, Eigen::RowMajor>;

// Index of the nearest centre of every descriptor; `scores` is scratch.
void assign_nearest(const SiftMatrix& x, const Codebook& centres, Eigen::MatrixXf& scores, Eigen::VectorXi& idx);
Eigen::VectorXi assign_nearest(const SiftMatrix& x, const Codebook& centres);

// K * 128 values: per centre the sum of the residuals (descriptor - centre)
// of the descriptors nearest to it, then signed square root, each centre's
// block L2-normalised, and the whole L2-normalised. Written to `out`.
// `scores` and `idx` are scratch.
void vlad(const SiftMatrix& x, const Codebook& centres, float* out, Eigen::MatrixXf& scores, Eigen::VectorXi& idx);
void vlad(const SiftMatrix& x, const Codebook& centres, float* out);

// HSV colour histograms on a grid x grid layout of the frame: per cell
// HSV_BINS = 8 hue x 3 saturation x 3 value bins, the square roots of the
// pixel shares (each cell's block has unit length). Written to `out`
// (grid * grid * HSV_BINS values).
inline constexpr int HSV_BINS = 72;
void colour_grid(const std::array<Plane, 3>& rgb, int grid, float* out);

}  // namespace ostrel::core::features
