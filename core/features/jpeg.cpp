/*
 * Turns a JPEG file or byte buffer into packed RGB, letting the decoder shrink the picture on the
 * way. The path forms read the whole file and pass it to decode_jpeg_bytes, which reads the
 * header, gets the output size from reduced_size and decodes straight into the caller's image.
 * Detected failures leave through fail as a RuntimeError. The buffers passed in may have changed
 * by then, so their content means nothing after a throw.
 */
#include "core/features/jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "core/errors.hpp"

namespace ostrel::core::features {

namespace {

// The message the engine gives for a frame the descriptor cannot read.
[[noreturn]] void fail(const std::string& detail) {
    throw RuntimeError("Vision 分析图片失败：" + detail);
}

// Frees the decoder on every way out, including a throw from fail, which has copied the handle's
// error text by then.
struct TjDeleter {
    void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

// Largest decoded size libjpeg-turbo accepts here; a frame is far smaller.
constexpr int MAX_SIDE = 16384;

}  // namespace

// For 1920 x 1080 with min_side 256, 1/4 gives 480 x 270 and passes, while 1/8 gives 240 x 135 and
// does not, so the result is 480 x 270. Enlarging factors lose because the area must be below full
// size.
std::pair<int, int> reduced_size(int w, int h, int min_side, long min_pixels) {
    int nsf = 0;
    const tjscalingfactor* sf = tjGetScalingFactors(&nsf);
    int bw = w, bh = h;
    long best_area = long(w) * h;
    // Capped at the image's own area, as min_side is at its shorter side below, so a small image
    // is not asked for more than it has.
    const long need = std::min(min_pixels, long(w) * h);
    for (int i = 0; sf && i < nsf; ++i) {
        const int sw = TJSCALED(w, sf[i]);
        const int sh = TJSCALED(h, sf[i]);
        if (std::min(sw, sh) >= std::min(min_side, std::min(w, h)) && long(sw) * sh >= need &&
            long(sw) * sh < best_area) {
            best_area = long(sw) * sh;
            bw = sw;
            bh = sh;
        }
    }
    return {bw, bh};
}

RgbImage decode_jpeg_bytes(const std::uint8_t* data, std::size_t size, int min_side,
                           long min_pixels) {
    RgbImage img;
    decode_jpeg_bytes(data, size, min_side, min_pixels, img);
    return img;
}

void decode_jpeg_bytes(const std::uint8_t* data, std::size_t size, int min_side, long min_pixels, RgbImage& img) {
    if (size == 0) fail("empty image file");
    TjHandle h(tjInitDecompress());
    if (!h) fail("cannot start the JPEG decoder");
    int w = 0, ht = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(h.get(), data, static_cast<unsigned long>(size), &w, &ht, &subsamp,
                            &colorspace) != 0)
        fail(tjGetErrorStr2(h.get()));
    // Checked before the buffer is sized, which bounds it to 16384 * 16384 * 3 = 805306368 bytes.
    if (w <= 0 || ht <= 0 || w > MAX_SIDE || ht > MAX_SIDE) fail("unsupported image size");

    const auto [bw, bh] = reduced_size(w, ht, min_side, min_pixels);
    img.width = bw;
    img.height = bh;
    img.rgb.resize(static_cast<std::size_t>(bw) * bh * 3);
    // Pitch 0 means rows without padding, the width * 3 bytes per row that RgbImage promises.
    if (tjDecompress2(h.get(), data, static_cast<unsigned long>(size), img.rgb.data(), bw, 0, bh,
                      TJPF_RGB, TJFLAG_FASTDCT) != 0) {
        // A warning (e.g. a truncated stream that still produced pixels) is
        // not accepted either: half a frame would give a wrong vector.
        fail(tjGetErrorStr2(h.get()));
    }
}

RgbImage decode_jpeg(const std::filesystem::path& path, int min_side, long min_pixels) {
    std::vector<std::uint8_t> bytes;
    RgbImage img;
    decode_jpeg(path, min_side, min_pixels, bytes, img);
    return img;
}

void decode_jpeg(const std::filesystem::path& path, int min_side, long min_pixels, std::vector<std::uint8_t>& bytes,
                 RgbImage& out) {
    // The error_code overloads keep file system errors from escaping as filesystem_error instead
    // of RuntimeError.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) fail("not a readable file: " + path.filename().string());
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) fail("cannot read " + path.filename().string());
    // A frame file is a few hundred kilobytes; refuse anything absurd.
    if (size > (std::uintmax_t{256} << 20)) fail("image file too large");
    bytes.resize(static_cast<std::size_t>(size));
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open " + path.filename().string());
    try {
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    } catch (const std::exception&) {
        fail("cannot read " + path.filename().string());
    }
    // A file that shrank after it was measured gives a short count and is refused. An empty file
    // passes here and is refused by decode_jpeg_bytes.
    if (static_cast<std::size_t>(in.gcount()) != bytes.size()) fail("cannot read " + path.filename().string());
    decode_jpeg_bytes(bytes.data(), bytes.size(), min_side, min_pixels, out);
}

}  // namespace ostrel::core::features
