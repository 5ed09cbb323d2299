#pragma once
// Dense SIFT-like local gradient descriptors on a regular grid.
#include <Eigen/Core>
#include <vector>

#include "core/features/image.hpp"

namespace ostrel::core::features {

inline constexpr int SIFT_DIM = 128;  // 4 x 4 cells x 8 orientations
using SiftMatrix = Eigen::Matrix<float, Eigen::Dynamic, SIFT_DIM, Eigen::RowMajor>;

struct DsiftParams {
    std::vector<int> bin_sizes{4, 6, 8};  // cell width in pixels, one pass each
    int step = 6;                         // grid step of descriptor centres
    float magnif = 6.0f;                  // pre-blur sigma = bin size / magnif
};

// Scratch memory of dense_sift, kept between calls by a caller that
// describes many frames so that large buffers are not re-made every time.
struct DsiftScratch {
    Plane blurred, blur_tmp;
    std::vector<float> chan, acc, line;
};

// Where a descriptor of dense_sift lies: its centre in pixels of the frame,
// its cell width, and the gradient energy of its window before
// normalisation (how much structure it describes).
struct SiftPoint {
    float x = 0, y = 0;
    int bin = 0;
    float strength = 0;
};

// Descriptors of every grid position of every bin size, each RootSIFT
// normalised (L2, clamped at 0.2, L2 again, then L1 and square root). A
// descriptor of a region without gradient is zero. `points`, when given,
// receives where each row lies.
void dense_sift(const Plane& gray, const DsiftParams& params, DsiftScratch& scratch, SiftMatrix& out,
                std::vector<SiftPoint>* points = nullptr);
SiftMatrix dense_sift(const Plane& gray, const DsiftParams& params = {});

}  // namespace ostrel::core::features
