#pragma once
// JPEG decoding for the frame descriptors: libjpeg-turbo with scaling in the
// DCT domain, so a frame is decoded straight to about the size the
// descriptor works at.
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace ostrel::core::features {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // width * height * 3, row-major
};

// The size a w x h JPEG is decoded at by decode_jpeg below: the smallest
// libjpeg-turbo scaling whose result still has at least `min_side` pixels
// on its shorter side and `min_pixels` pixels in all (w x h when none does).
std::pair<int, int> reduced_size(int w, int h, int min_side, long min_pixels);

// Decodes `path` with the smallest libjpeg-turbo scaling factor whose result
// still has at least `min_side` pixels on its shorter side and `min_pixels`
// pixels in all (full size when no reduced size does). Throws RuntimeError
// when the file cannot be read or is not a decodable JPEG.
RgbImage decode_jpeg(const std::filesystem::path& path, int min_side, long min_pixels = 0);

// The same into `out`, reusing its memory and that of `file` (the file's
// bytes).
void decode_jpeg(const std::filesystem::path& path, int min_side, long min_pixels, std::vector<std::uint8_t>& file,
                 RgbImage& out);

// The same from bytes in memory.
RgbImage decode_jpeg_bytes(const std::uint8_t* data, std::size_t size, int min_side,
                           long min_pixels = 0);
void decode_jpeg_bytes(const std::uint8_t* data, std::size_t size, int min_side, long min_pixels, RgbImage& out);

}  // namespace ostrel::core::features
