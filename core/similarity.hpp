#pragma once
// Similarity of every pair of clips: centred segment-wise cosine minus a
// penalty for different lengths.
#include <Eigen/Core>
#include <span>

#include "fingerprint.hpp"

namespace ostrel::core {

inline constexpr int MIN_VIDEOS_FOR_CENTERING = 4;
inline constexpr double DURATION_PENALTY_WEIGHT = 0.3;

using SimMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// n x n, symmetric, diagonal exactly 1.0. Throws std::invalid_argument for an
// empty list or fingerprints of different shapes.
SimMatrix similarity_matrix(std::span<const VideoInfo> infos);

}  // namespace ostrel::core
