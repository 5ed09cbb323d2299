#pragma once
// Copies of one take: the same pictures at the same times, whatever the
// codec, size, bit rate or turn of the display matrix. A clip keeps a
// sketch of its sampled frames (each shrunk to 16 x 16 luma, stretched to a
// square, so that a copy at another size or shape gives the same sketch
// and a copy turned a quarter gives it turned); two clips of about the same
// length whose sketches agree frame by frame (two frames at least), under
// one of the four turns, are copies. Sketches are compared by their detail (each cell less the
// mean of its neighbours), not by their broad light: two views of one
// landscape share a horizon, only copies share its detail.
//
// Grouping sees one clip of each set of copies (the first in list order)
// and puts the others beside it afterwards: copies never split from their
// take, and their presence changes nothing else (the batch's fit, the
// similarities of other pairs, the threshold suggested).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/features/jpeg.hpp"

namespace ostrel::core {

inline constexpr int SKETCH_SIDE = 16;
inline constexpr int SKETCH_PIXELS = SKETCH_SIDE * SKETCH_SIDE;
inline constexpr size_t SKETCH_FRAMES = 12;  // at most this many frames, evenly spread

struct ClipSketch {
    int frame_count = 0;  // frames sampled from the clip
    double duration = 0;  // its length in seconds as its header tells it (0: not known)
    // Luma of the kept frames, row-major; frame k of the kept ones is
    // sampled frame sketch_frame(k, kept, frame_count).
    std::vector<std::array<std::uint8_t, SKETCH_PIXELS>> frames;
    bool operator==(const ClipSketch&) const = default;
};

// The sketch of one frame.
std::array<std::uint8_t, SKETCH_PIXELS> sketch_of(const features::RgbImage& frame);

// Builds a clip's sketch as its frames arrive: keeps every frame until the
// count is known, then an even spread of them.
class SketchBuilder {
public:
    void add(const features::RgbImage& frame) { all_.push_back(sketch_of(frame)); }
    ClipSketch finish() const;

private:
    std::vector<std::array<std::uint8_t, SKETCH_PIXELS>> all_;
};

// The bytes of a cache file and back; nothing for bytes that are not one.
std::string encode_sketch(const ClipSketch& s);
std::optional<ClipSketch> decode_sketch(std::string_view bytes);

// Whether two sketches are of copies of one take.
bool same_take(const ClipSketch& a, const ClipSketch& b);

// For each clip, the first clip of the list it is a copy of (a clip whose
// own original is earlier is never an original), or nothing. Clips without
// a sketch (empty) are never copies.
std::vector<std::optional<size_t>> find_copies(std::span<const ClipSketch> sketches);

}  // namespace ostrel::core
