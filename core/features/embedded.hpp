#pragma once
// The descriptor's learned constants, embedded into the library at build
// time from core/features/data/*.npy (made by the programs in tools/).
#include <cstdint>
#include <span>

namespace ostrel::core::features {

std::span<const std::uint8_t> embedded_codebook();    // K x 128
std::span<const std::uint8_t> embedded_mean();        // 1 x raw dim
std::span<const std::uint8_t> embedded_projection();  // k x raw dim: the leading directions
// The statistics the last step is solved from per batch (see batch_adapt.hpp):
std::span<const std::uint8_t> embedded_total();       // 1 x k: variance of each leading direction
std::span<const std::uint8_t> embedded_within();      // k x k: covariance within matching frames
std::span<const std::uint8_t> embedded_counts();      // 1 x 2: learning rows, degrees of freedom

}  // namespace ostrel::core::features
