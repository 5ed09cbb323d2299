#pragma once
// Float32 matrices in the NPY format ("<f4", C order, one or two
// dimensions): how the descriptor's learned constants are stored.
#include <Eigen/Core>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace ostrel::core::features {

using MatrixRM = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Parses NPY bytes; a one-dimensional array becomes one row. Throws
// RuntimeError naming `what` when the bytes are not such an array.
MatrixRM parse_npy(std::span<const std::uint8_t> bytes, const std::string& what);

// The NPY bytes of `m` (shape (rows, cols)).
std::string npy_bytes(const MatrixRM& m);

}  // namespace ostrel::core::features
