/*
 * Aggregates a varying number of local descriptors into one vector of fixed length, and builds
 * colour histograms per grid cell of the frame. For the first, each descriptor is matched to its
 * nearest centre, the residuals are summed per centre, and the sums are damped and normalised. The
 * colour part works on the image planes alone and shares no state with it. Both write into memory
 * owned by the caller, which must already have the full length.
 */
#include "core/features/vlad.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::core::features {

// |x|^2 is the same for every centre and drops out, leaving one matrix product. For x = (1, 1) and
// centres (2, 0) and (0, 1), the scores are 0 and 0.5, so the second wins, matching squared
// distances of 2 and 1. With descriptors present there must be at least one centre.
void assign_nearest(const SiftMatrix& x, const Codebook& centres, Eigen::MatrixXf& scores, Eigen::VectorXi& idx) {
    // argmin |x - c|^2 = argmax (x . c - |c|^2 / 2)
    const Eigen::RowVectorXf half_norm = 0.5f * centres.rowwise().squaredNorm().transpose();
    scores.resize(x.rows(), centres.rows());
    scores.noalias() = x * centres.transpose();
    scores.rowwise() -= half_norm;
    idx.resize(x.rows());
    for (Eigen::Index i = 0; i < x.rows(); ++i) scores.row(i).maxCoeff(&idx[i]);
}

Eigen::VectorXi assign_nearest(const SiftMatrix& x, const Codebook& centres) {
    Eigen::MatrixXf scores;
    Eigen::VectorXi idx;
    assign_nearest(x, centres, scores, idx);
    return idx;
}

void vlad(const SiftMatrix& x, const Codebook& centres, float* out) {
    Eigen::MatrixXf scores;
    Eigen::VectorXi idx;
    vlad(x, centres, out, scores, idx);
}

void vlad(const SiftMatrix& x, const Codebook& centres, float* out, Eigen::MatrixXf& scores, Eigen::VectorXi& idx) {
    const Eigen::Index k = centres.rows();
    // A view onto `out`, so all steps below work in place.
    Eigen::Map<Eigen::Matrix<float, Eigen::Dynamic, SIFT_DIM, Eigen::RowMajor>> v(out, k, SIFT_DIM);
    v.setZero();
    // Without descriptors the result is all zeros, not a unit vector.
    if (x.rows() == 0) return;
    assign_nearest(x, centres, scores, idx);
    Eigen::VectorXf count = Eigen::VectorXf::Zero(k);
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        v.row(idx[i]) += x.row(i);
        count[idx[i]] += 1.0f;
    }
    // Subtracting the centre once per assigned descriptor equals summing the residuals, but takes
    // a single step per centre.
    for (Eigen::Index c = 0; c < k; ++c) v.row(c) -= count[c] * centres.row(c);
    // Damps large sums and keeps their sign: 9 becomes 3 and -4 becomes -2. It has to come before
    // the normalisations, or the lengths would no longer be 1.
    v = v.array().sign() * v.array().abs().sqrt();
    for (Eigen::Index c = 0; c < k; ++c) {
        const float n = v.row(c).norm();
        // Centres that received nothing stay zero. If four blocks reach length 1, the final
        // division leaves each at 0.5.
        if (n > 1e-12f) v.row(c) /= n;
    }
    const float n = v.norm();
    if (n > 1e-12f) v /= n;
}

void colour_grid(const std::array<Plane, 3>& rgb, int grid, float* out) {
    const int w = rgb[0].width, h = rgb[0].height;
    std::fill(out, out + grid * grid * HSV_BINS, 0.0f);
    std::vector<float> count(static_cast<std::size_t>(grid * grid), 0.0f);
    for (int y = 0; y < h; ++y) {
        const int cy = y * grid / h;
        const float* rr = rgb[0].row(y);
        const float* gg = rgb[1].row(y);
        const float* bb = rgb[2].row(y);
        for (int x = 0; x < w; ++x) {
            const float r = rr[x], g = gg[x], b = bb[x];
            const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
            const float d = mx - mn;
            float hue = 0.0f;
            if (d > 1e-6f) {
                if (mx == r) hue = (g - b) / d;
                else if (mx == g) hue = 2.0f + (b - r) / d;
                else hue = 4.0f + (r - g) / d;
                if (hue < 0) hue += 6.0f;
            }
            const float sat = mx > 1e-6f ? d / mx : 0.0f;
            // The clamp folds the upper ends back into the last bins and absorbs channel values
            // that rounding in the resize pushed slightly above 1.
            const int hb = std::clamp(int(hue * (8.0f / 6.0f)), 0, 7);
            const int sb = std::clamp(int(sat * 3.0f), 0, 2);
            const int vb = std::clamp(int(mx * 3.0f), 0, 2);
            const int cell = cy * grid + x * grid / w;
            // Hue varies slowest and value fastest: hb = 2, sb = 1, vb = 2 is bin 23 of the cell.
            out[cell * HSV_BINS + (hb * 3 + sb) * 3 + vb] += 1.0f;
            count[static_cast<std::size_t>(cell)] += 1.0f;
        }
    }
    for (int c = 0; c < grid * grid; ++c) {
        // A grid finer than the frame leaves cells without pixels, which stay zero. Dividing by
        // the cell's own count gives every filled cell equal weight whatever its size.
        const float inv = count[static_cast<std::size_t>(c)] > 0 ? 1.0f / count[static_cast<std::size_t>(c)] : 0.0f;
        for (int i = 0; i < HSV_BINS; ++i) out[c * HSV_BINS + i] = std::sqrt(out[c * HSV_BINS + i] * inv);
    }
}

}  // namespace ostrel::core::features
