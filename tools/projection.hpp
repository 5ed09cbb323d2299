#pragma once
// Learning a linear projection that brings matching frames together without
// labels: the directions in which frames vary much overall but little
// between frames that should match (frames of one clip, an image and its
// take-like changes).
#include <Eigen/Core>
#include <vector>

#include "core/batch_adapt.hpp"
#include "core/features/npy.hpp"

namespace ostrel::tools {

using ostrel::core::features::MatrixRM;

using ostrel::core::ProjectionParams;

struct Projection {
    Eigen::RowVectorXf mean;
    MatrixRM matrix;            // out_dim x D
    Eigen::VectorXf ratios;     // total / within variance of each direction kept
};

// The statistics a projection is solved from: the mean, the leading
// principal directions of all rows and the within-group covariance there.
struct ScatterStats {
    Eigen::RowVectorXd mean;
    Eigen::MatrixXd basis;   // D x k, unit columns, largest variance first
    Eigen::VectorXd lambda;  // their variances
    Eigen::MatrixXd within;  // k x k
    long rows = 0, dof = 0;  // rows, and rows less one per group, they come from
};

// `groups[g]` holds rows (D columns) that should match one another; every
// row also counts for the total covariance.
ScatterStats scatter_stats(const std::vector<MatrixRM>& groups, int pca_dim);

// The projection: generalised eigenvectors of (total, within + ridge) with
// the largest ratios, each scaled to unit within variance times ratio^power.
Projection solve_projection(const ScatterStats& s, const ProjectionParams& p);

}  // namespace ostrel::tools
