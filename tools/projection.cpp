// GCC 12 warns falsely inside Eigen's AVX-512 product kernels (its
// _mm512_undefined_* intrinsics count as uninitialised); nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "tools/projection.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <cmath>
#include <random>
#include <stdexcept>

namespace ostrel::tools {

ScatterStats scatter_stats(const std::vector<MatrixRM>& groups, int pca_dim) {
    Eigen::Index n = 0;
    for (const auto& g : groups) n += g.rows();
    if (n < 3 || groups.empty()) throw std::runtime_error("too few rows to fit a projection");
    const Eigen::Index d = groups[0].cols();

    MatrixRM x(n, d);
    Eigen::Index r = 0;
    for (const auto& g : groups) x.middleRows(r, g.rows()) = g, r += g.rows();
    ScatterStats s;
    s.mean = x.cast<double>().colwise().mean();
    x.rowwise() -= s.mean.cast<float>();

    const int k = int(std::min<Eigen::Index>(pca_dim, std::min(n - 1, d)));
    s.basis.resize(d, k);
    s.lambda.resize(k);
    // The leading directions by an exact solve in the span of `rows`, whose
    // Gram matrix (over n) holds the spread of all rows there.
    auto solve_in_span = [&](const MatrixRM& rows) {
        const Eigen::MatrixXd gram = (rows * rows.transpose()).cast<double>() / double(n);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ge(gram);
        const Eigen::MatrixXf top = ge.eigenvectors().rightCols(k).rowwise().reverse().cast<float>();
        const Eigen::MatrixXf dirs = rows.transpose() * top;
        for (int j = 0; j < k; ++j) {
            s.lambda[j] = std::max(ge.eigenvalues()[rows.rows() - 1 - j], 1e-12);
            s.basis.col(j) = dirs.col(j).cast<double>().normalized();
        }
    };
    if (n <= d) {
        solve_in_span(x);  // the n x n Gram matrix of all rows
    } else {
        // More rows than columns: a span that holds the leading directions by
        // subspace iteration from a fixed random start (a d x d or n x n
        // solve would take minutes), then the exact solve in it.
        const Eigen::Index w = std::min<Eigen::Index>(d, k + 64);
        std::mt19937 rng(1);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        Eigen::MatrixXf z(d, w);
        for (Eigen::Index i = 0; i < z.size(); ++i) z.data()[i] = nd(rng);
        auto orthonormal = [](const Eigen::MatrixXf& m) {
            Eigen::HouseholderQR<Eigen::MatrixXf> qr(m);
            return Eigen::MatrixXf(qr.householderQ() * Eigen::MatrixXf::Identity(m.rows(), m.cols()));
        };
        Eigen::MatrixXf q = orthonormal(x * z);
        for (int it = 0; it < 4; ++it) {
            z = orthonormal(x.transpose() * q);
            q = orthonormal(x * z);
        }
        solve_in_span(MatrixRM(q.transpose() * x));  // w x d: the rows projected on that span
    }
    // Within covariance in that space: deviations from each group's mean.
    s.within = Eigen::MatrixXd::Zero(k, k);
    long m = 0;
    const Eigen::MatrixXf basis_f = s.basis.cast<float>();
    for (const auto& g : groups) {
        if (g.rows() < 2) continue;
        Eigen::MatrixXf z = g * basis_f;
        z.rowwise() -= z.colwise().mean();
        s.within += (z.transpose() * z).cast<double>();
        m += g.rows() - 1;
    }
    if (m == 0) throw std::runtime_error("no group with two rows");
    s.within /= double(m);
    s.rows = long(n);
    s.dof = m;
    return s;
}

Projection solve_projection(const ScatterStats& s, const ProjectionParams& p) {
    Projection pr;
    pr.mean = s.mean.cast<float>();
    const Eigen::MatrixXd v = ostrel::core::solve_weights(s.lambda, s.within, p, &pr.ratios);
    pr.matrix = (s.basis * v).transpose().cast<float>();
    return pr;
}

}  // namespace ostrel::tools
