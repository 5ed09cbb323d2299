#pragma once
// The descriptor's learned constants, embedded into the library at build
// time from core/features/data/*.npy (made by the programs in tools/).
#include <cstdint>
#include <span>

namespace ostrel::core::features {

std::span<const std::uint8_t> embedded_codebook();    // K x 128
std::span<const std::uint8_t> embedded_mean();        // 1 x raw dim
std::span<const std::uint8_t> embedded_projection();  // out dim x raw dim

}  // namespace ostrel::core::features
