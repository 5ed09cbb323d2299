// GCC 12 warns falsely inside Eigen's AVX-512 product kernels (its
// _mm512_undefined_* intrinsics count as uninitialised, and a packing loop
// inlined with an unknown size looks unbounded); nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Waggressive-loop-optimizations"
#endif
#include "core/features/vlad.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::core::features {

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
    Eigen::Map<Eigen::Matrix<float, Eigen::Dynamic, SIFT_DIM, Eigen::RowMajor>> v(out, k, SIFT_DIM);
    v.setZero();
    if (x.rows() == 0) return;
    assign_nearest(x, centres, scores, idx);
    Eigen::VectorXf count = Eigen::VectorXf::Zero(k);
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        v.row(idx[i]) += x.row(i);
        count[idx[i]] += 1.0f;
    }
    for (Eigen::Index c = 0; c < k; ++c) v.row(c) -= count[c] * centres.row(c);
    v = v.array().sign() * v.array().abs().sqrt();
    for (Eigen::Index c = 0; c < k; ++c) {
        const float n = v.row(c).norm();
        if (n > 1e-12f) v.row(c) /= n;
    }
    const float n = v.norm();
    if (n > 1e-12f) v /= n;
}

void colour_grid(const std::array<Plane, 3>& rgb, int grid, const ColourBins& bins, float* out) {
    const int w = rgb[0].width, h = rgb[0].height;
    const int nb = bins.size();
    std::fill(out, out + grid * grid * nb, 0.0f);
    std::vector<float> count(static_cast<std::size_t>(grid * grid), 0.0f);
    const int H = bins.hue, S = bins.sat, V = bins.val;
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
            const int cell = cy * grid + x * grid / w;
            float* hist = out + cell * nb;
            count[static_cast<std::size_t>(cell)] += 1.0f;
            if (!bins.soft) {
                const int hb = std::clamp(int(hue * (float(H) / 6.0f)), 0, H - 1);
                const int sb = std::clamp(int(sat * float(S)), 0, S - 1);
                const int vb = std::clamp(int(mx * float(V)), 0, V - 1);
                hist[(hb * S + sb) * V + vb] += 1.0f;
                continue;
            }
            // Bin centres at (i + 0.5) / n of each axis; hue wraps around.
            const float ph = hue * (float(H) / 6.0f) - 0.5f;
            const float ps = std::clamp(sat * float(S) - 0.5f, 0.0f, float(S - 1));
            const float pv = std::clamp(mx * float(V) - 0.5f, 0.0f, float(V - 1));
            const int h0 = int(std::floor(ph));
            const int s0 = std::min(int(ps), S - 1), v0 = std::min(int(pv), V - 1);
            const float fh = ph - float(h0), fs = ps - float(s0), fv = pv - float(v0);
            const int hi[2] = {(h0 + H) % H, (h0 + 1 + H) % H};
            const int si[2] = {s0, std::min(s0 + 1, S - 1)};
            const int vi[2] = {v0, std::min(v0 + 1, V - 1)};
            const float wh[2] = {1 - fh, fh}, ws[2] = {1 - fs, fs}, wv[2] = {1 - fv, fv};
            for (int a = 0; a < 2; ++a)
                for (int c = 0; c < 2; ++c)
                    for (int e = 0; e < 2; ++e) hist[(hi[a] * S + si[c]) * V + vi[e]] += wh[a] * ws[c] * wv[e];
        }
    }
    for (int c = 0; c < grid * grid; ++c) {
        const float inv = count[static_cast<std::size_t>(c)] > 0 ? 1.0f / count[static_cast<std::size_t>(c)] : 0.0f;
        for (int i = 0; i < nb; ++i) out[c * nb + i] = std::sqrt(out[c * nb + i] * inv);
    }
}

}  // namespace ostrel::core::features
