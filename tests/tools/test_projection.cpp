// The statistics a descriptor projection is learned from.
// GCC 12 warns falsely inside Eigen's AVX-512 kernels (its
// _mm512_undefined_* intrinsics count as uninitialised); nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <random>

#include "tools/projection.hpp"

using namespace ostrel::tools;

namespace {

// Rows with a known spread: variances falling off over 120 columns, groups of
// four rows around random centres.
std::vector<MatrixRM> make_groups(int groups, int d, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<MatrixRM> out;
    for (int g = 0; g < groups; ++g) {
        Eigen::RowVectorXf centre(d);
        for (int j = 0; j < d; ++j) centre[j] = nd(rng) * 3.0f / float(1 + j);
        MatrixRM m(4, d);
        for (int r = 0; r < 4; ++r)
            for (int j = 0; j < d; ++j) m(r, j) = centre[j] + 0.3f * nd(rng) / float(1 + j % 7);
        out.push_back(m);
    }
    return out;
}

// Principal variances and directions of all rows by a direct solve.
Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> exact(const std::vector<MatrixRM>& groups) {
    Eigen::Index n = 0;
    for (const auto& g : groups) n += g.rows();
    Eigen::MatrixXd x(n, groups[0].cols());
    Eigen::Index r = 0;
    for (const auto& g : groups) x.middleRows(r, g.rows()) = g.cast<double>(), r += g.rows();
    x.rowwise() -= x.colwise().mean();
    return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(x.transpose() * x / double(n));
}

}  // namespace

// Fewer rows than columns (Gram route) and more rows than columns (subspace
// iteration): both must find the leading directions of an exact solve.
TEST(ScatterStats, LeadingDirectionsMatchAnExactSolve) {
    for (const int groups : {10, 200}) {
        SCOPED_TRACE(groups);
        const auto g = make_groups(groups, 120, 3);
        const ScatterStats s = scatter_stats(g, 12);
        const auto e = exact(g);
        ASSERT_EQ(s.lambda.size(), 12);
        for (int j = 0; j < 12; ++j) {
            const double want = e.eigenvalues()[119 - j];
            EXPECT_NEAR(s.lambda[j], want, 1e-3 * e.eigenvalues()[119]) << j;
            EXPECT_NEAR(std::abs(s.basis.col(j).dot(e.eigenvectors().col(119 - j))), 1.0, 1e-3) << j;
        }
        EXPECT_EQ(s.within.rows(), 12);
    }
}
