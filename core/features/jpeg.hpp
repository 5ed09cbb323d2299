#pragma once
// JPEG decoding for the frame descriptors: libjpeg-turbo with scaling in the
// DCT domain, so a frame is decoded straight to about the size the
// descriptor works at.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace ostrel::core::features {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // width * height * 3, row-major
};

// Decodes `path` with the smallest libjpeg-turbo scaling factor whose result
// is still at least `min_side` pixels on its shorter side (full size if even
// that is smaller). Throws RuntimeError when the file cannot be read or is not
// a decodable JPEG.
RgbImage decode_jpeg(const std::filesystem::path& path, int min_side);

// The same from bytes in memory.
RgbImage decode_jpeg_bytes(const std::uint8_t* data, std::size_t size, int min_side);

}  // namespace ostrel::core::features
