/*
 * Picks k rows of x as starting centres, then alternates between assigning each row to its nearest
 * centre and moving the centres to the means of their rows, with every random draw taken from the
 * caller's rng.
 */
#include "tools/kmeans.hpp"

#include <stdexcept>

namespace ostrel::tools {

using ostrel::core::features::Codebook;
using ostrel::core::features::SiftMatrix;

Codebook kmeans(const SiftMatrix& x, int k, int iterations, std::mt19937& rng) {
    const Eigen::Index n = x.rows();
    if (n < k) throw std::runtime_error("fewer descriptors than centres");
    Codebook c(k, ostrel::core::features::SIFT_DIM);
    // k-means++: each next centre drawn with probability proportional to the
    // squared distance to the nearest centre so far.
    c.row(0) = x.row(std::uniform_int_distribution<Eigen::Index>(0, n - 1)(rng));
    Eigen::VectorXf d2 = (x.rowwise() - c.row(0)).rowwise().squaredNorm();
    for (int j = 1; j < k; ++j) {
        std::discrete_distribution<Eigen::Index> pick(d2.data(), d2.data() + n);
        c.row(j) = x.row(pick(rng));
        // Only the newest centre can lower a row's distance, so one pass per centre keeps d2
        // current; a row already chosen has weight 0.
        d2 = d2.cwiseMin((x.rowwise() - c.row(j)).rowwise().squaredNorm());
    }
    // Runs the full count with no convergence test; 0 returns the seeds themselves.
    for (int it = 0; it < iterations; ++it) {
        const Eigen::VectorXi idx = ostrel::core::features::assign_nearest(x, c);
        Codebook sum = Codebook::Zero(k, ostrel::core::features::SIFT_DIM);
        Eigen::VectorXf count = Eigen::VectorXf::Zero(k);
        for (Eigen::Index i = 0; i < n; ++i) {
            sum.row(idx[i]) += x.row(i);
            count[idx[i]] += 1;
        }
        for (int j = 0; j < k; ++j) {
            if (count[j] > 0) c.row(j) = sum.row(j) / count[j];
            else c.row(j) = x.row(std::uniform_int_distribution<Eigen::Index>(0, n - 1)(rng));  // re-seed empty
        }
    }
    return c;
}

}  // namespace ostrel::tools
