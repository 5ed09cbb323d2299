#pragma once
// Training material for the descriptor's constants that needs no
// photographs: frames of ffmpeg's synthetic sources, random shapes and
// noise, and random take-like changes of an image.
#include <filesystem>
#include <random>
#include <vector>

#include "core/features/jpeg.hpp"

namespace ostrel::tools {

using ostrel::core::features::RgbImage;

// `per_source` frames of each of ffmpeg's testsrc2, mandelbrot, life and
// cellauto sources at w x h, with parameters drawn from `rng`; made in
// `scratch` (a folder that exists) as JPEG files and decoded.
std::vector<RgbImage> ffmpeg_frames(const std::filesystem::path& scratch, int per_source, int w, int h,
                                    std::mt19937& rng);

// Random rectangles, ellipses, lines, gradients and noise textures.
RgbImage random_shapes(int w, int h, std::mt19937& rng);

// How strongly `augment` changes an image.
struct AugmentRange {
    float zoom = 0.25f;       // crop of 1 / (1 + U(0, zoom)) of the frame
    float shift = 1.0f;       // crop position anywhere the crop fits
    float rotate_deg = 4.0f;  // rotation in +-rotate_deg
    float brightness = 0.12f; // added, +-
    float contrast = 0.2f;    // factor 1 +- contrast
    float hue_deg = 10.0f;    // hue rotation +-
    float saturation = 0.2f;  // factor 1 +- saturation
    float blur = 1.2f;        // Gaussian sigma up to, in output pixels
    float noise = 0.03f;      // Gaussian noise sd up to
    float occluder = 0.5f;    // probability of one flat rectangle over the frame
};

// The image as another take of its shot might show it: a zoomed, shifted,
// slightly rotated crop, colour changes, blur, noise, an occluding object.
// Same size as the input.
RgbImage augment(const RgbImage& img, std::mt19937& rng, const AugmentRange& range = {});

// A plain random crop (side 1 / (1 + U(0, zoom)) of the frame, anywhere it
// fits): no rotation, colour change, blur, noise or occluder.
AugmentRange crop_only(float zoom);

}  // namespace ostrel::tools
