#pragma once
// Local detail of a clip and the geometric check between two clips.
//
// Two shots of one scene (neighbouring parts of one place, the same texture
// seen twice) can have nearly the same overall statistics, so their takes'
// similarities cross the takes' own. What tells them apart is which local
// patterns lie where. A clip keeps the strongest local patterns of two of
// its frames (the middles of its first and last segments): where each lies,
// its visual word and a 256-bit code of its descriptor. Two frames match by
// the number of tentative matches (the nearest code of the same word,
// clearly nearer than the second) that one similarity transform (scale,
// rotation, shift) explains: takes of one shot share many, frames of
// different places only the few that chance gives.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

inline constexpr int DETAIL_BITS = 192;
inline constexpr int DETAIL_WORDS = DETAIL_BITS / 64;

struct DetailPoint {
    std::uint16_t x = 0, y = 0;  // position in sixteenths of a pixel of the frame
    std::uint8_t word = 0;       // nearest visual word of the descriptor
    std::array<std::uint64_t, DETAIL_WORDS> code{};
    bool operator==(const DetailPoint&) const = default;
};

// The points of one frame, ordered by word.
struct FramePoints {
    std::uint16_t width = 0, height = 0;  // pixels of the frame the positions refer to
    std::vector<DetailPoint> points;
    bool operator==(const FramePoints&) const = default;
};

inline constexpr int DETAIL_FRAMES = 2;

struct ClipPoints {
    std::array<FramePoints, DETAIL_FRAMES> frames;
    bool operator==(const ClipPoints&) const = default;
};

// Which of a clip's n sampled frames (0-based) keep their points: the
// middles of the first and of the last of its segments.
std::array<int, DETAIL_FRAMES> detail_frames(int n, int segments = 3);

// The bytes of a cache file and back; nothing for bytes that are not such
// a file (another layout, cut short).
std::string encode_points(const ClipPoints& points);
std::optional<ClipPoints> decode_points(std::string_view bytes);

// Matches between two frames that one similarity transform explains, at
// most DETAIL_SCORE_CAP (more tells nothing more: takes of one shot reach it
// easily). The same for (a, b) and (b, a), and the same on every run.
inline constexpr int DETAIL_SCORE_CAP = 48;
// With a lower `cap` the search stops once it is reached: the result is
// then the lower of the full count and `cap`, found sooner.
int frame_matches(const FramePoints& a, const FramePoints& b, int cap = DETAIL_SCORE_CAP);

// The number of tentative matches between two frames (same word, nearest
// code clearly nearer than the second) before any geometry is asked of them.
int tentative_count(const FramePoints& a, const FramePoints& b);

// How much local detail two clips share: the best of their frames'
// matches, frame by frame (first with first, last with last).
// With `cross`, also first with last and last with first: takes whose
// camera moves the other way round show at their end what the other shows
// at its start.
int detail_score(const ClipPoints& a, const ClipPoints& b, int cap = DETAIL_SCORE_CAP, bool cross = false);

}  // namespace ostrel::core
