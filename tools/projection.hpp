#pragma once
// Learning a linear projection that brings matching frames together without
// labels: the directions in which frames vary much overall but little
// between frames that should match (frames of one clip, an image and its
// take-like changes).
#include <Eigen/Core>
#include <vector>

#include "core/features/npy.hpp"

namespace ostrel::tools {

using ostrel::core::features::MatrixRM;

struct ProjectionParams {
    int out_dim = 128;       // directions kept
    float within_reg = 0.1f; // ridge added to the within covariance, times its mean eigenvalue
    float power = 0.0f;      // output direction j scaled by ratio_j^power (0: plain whitening)
    float ratio_cap = 0.0f;  // > 0: directions with a larger ratio get their total variance capped there
    bool flat_cap = false;   // the capped directions all get the total variance of a direction at the cap
};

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
};

// `groups[g]` holds rows (D columns) that should match one another; every
// row also counts for the total covariance.
ScatterStats scatter_stats(const std::vector<MatrixRM>& groups, int pca_dim);

// The projection: generalised eigenvectors of (total, within + ridge) with
// the largest ratios, each scaled to unit within variance times ratio^power.
Projection solve_projection(const ScatterStats& s, const ProjectionParams& p);

}  // namespace ostrel::tools
