#pragma once
// A compact copy of the grouping pipeline (segment means, centred cosine with
// the duration penalty, complete linkage, threshold suggestion) for
// experiments on cached frame vectors.
#include <Eigen/Core>
#include <vector>

namespace ostrel::tools {

using Mat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

Mat condense(const Mat& frames, int segments = 3);
Eigen::MatrixXd similarity(const std::vector<Mat>& fingerprints, const std::vector<int>& frame_counts);

struct History {
    std::vector<double> values;                       // merge values in order
    std::vector<std::vector<std::vector<int>>> parts;  // partition after each step (step 0 first)
};
History agglomerate(const Eigen::MatrixXd& sim);
double suggest(const std::vector<double>& v);
std::vector<std::vector<int>> cut(const History& h, double threshold);

}  // namespace ostrel::tools
