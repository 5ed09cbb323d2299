#pragma once
// k-means (k-means++ seeding, Lloyd iterations) for the VLAD codebook.
#include <random>

#include "core/features/vlad.hpp"

namespace ostrel::tools {

ostrel::core::features::Codebook kmeans(const ostrel::core::features::SiftMatrix& x, int k, int iterations,
                                        std::mt19937& rng);

}  // namespace ostrel::tools
