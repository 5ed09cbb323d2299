#pragma once
// Float image planes and the few operations the descriptors need.
#include <array>
#include <vector>

#include "core/features/jpeg.hpp"

namespace ostrel::core::features {

struct Plane {
    int width = 0;
    int height = 0;
    std::vector<float> px;  // row-major, width * height

    Plane() = default;
    Plane(int w, int h) : width(w), height(h), px(static_cast<std::size_t>(w) * h, 0.0f) {}
    // Resizes to w x h, all zero; keeps the memory already held.
    void reset(int w, int h) {
        width = w;
        height = h;
        px.assign(static_cast<std::size_t>(w) * h, 0.0f);
    }
    float* row(int y) { return px.data() + static_cast<std::size_t>(y) * width; }
    const float* row(int y) const { return px.data() + static_cast<std::size_t>(y) * width; }
};

// The three colour planes (R, G, B in 0..1) of `img` resampled to w x h by
// area averaging (each output pixel is the mean of the input area it covers).
// `tmp` is scratch.
void resize_rgb(const RgbImage& img, int w, int h, std::array<Plane, 3>& out, std::array<Plane, 3>& tmp);
std::array<Plane, 3> resize_rgb(const RgbImage& img, int w, int h);

// A plane resampled to w x h by area averaging. `tmp` is scratch.
void resize_plane(const Plane& in, int w, int h, Plane& out, Plane& tmp);

// Luma (0.299 R + 0.587 G + 0.114 B) of three colour planes.
void luma(const std::array<Plane, 3>& rgb, Plane& out);
Plane luma(const std::array<Plane, 3>& rgb);

// Separable Gaussian blur with standard deviation `sigma` (nothing for
// sigma <= 0); borders repeat the edge pixel. `tmp` is scratch.
void gaussian_blur(Plane& p, float sigma, Plane& tmp);
void gaussian_blur(Plane& p, float sigma);

// The size of the frame a descriptor works on: the image's aspect ratio at
// about `pixels` pixels, each side at least `min_side`.
std::pair<int, int> working_size(int width, int height, long pixels, int min_side);

}  // namespace ostrel::core::features
