#pragma once
// A clip's technical quality, measured on the frames the analysis samples
// anyway (each frame is looked at once, as it passes to the descriptor; the
// frames themselves are not changed): how sharp the picture is, how much
// noise survived the encoding, whether the brightness jumps from frame to
// frame, how it is exposed, and whether it has black or frozen stretches.
//
// The figures describe one clip on its own. How good a take is follows from
// comparing its figures with those of the other takes of its shot
// (core/take_pick.hpp): sharpness and noise depend on what the picture
// shows, so they say most when the same shot is compared.
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/features/jpeg.hpp"

namespace ostrel::core {

// Figures measured another way are never compared with these: stored
// figures of another version are measured again.
inline constexpr int QUALITY_VERSION = 1;

struct ClipQuality {
    int frames = 0;          // frames measured
    // Log ratio of the energy of the finest luma detail to that of detail
    // four times coarser (median over frames): lower means softer, as a
    // defocused or smeared picture is.
    double sharpness = 0;
    // Log energy of that coarser detail (median over frames): how much
    // structure the picture has, which the bits an encoder spends follow.
    double detail = 0;
    // Share of the flattest pixels that carry isolated fine detail: noise
    // that survived the encoding.
    double speckle = 0;
    // Brightness jumps between neighbouring samples: the spread of the
    // frame-to-frame change of the picture's overall gain (log units; 0.02 is
    // a flicker of about 2 %), a steady fade left out.
    double flicker = 0;
    // How much the coarse picture changes between neighbouring samples
    // (mean luma levels).
    double motion = 0;
    double brightness = 0;  // mean luma, 0-255 (median over frames)
    double clipped = 0;     // share of pixels at the top of the range
    double crushed = 0;     // share of pixels at the bottom
    double black = 0;       // share of frames that are black
    double frozen = 0;      // share of frame-to-frame steps without any change
    // Share of steps where the picture's structure jumps: a change of the
    // coarse picture (its gain change taken out) far beyond the clip's usual
    // step, as a glitch or a cut gives.
    double jumps = 0;
    bool operator==(const ClipQuality&) const = default;
};

// Looks at the frames of one clip as they arrive (all of one size, as one
// sampling run gives them) and gives the clip's figures. About 0.2 ms per
// frame of the descriptor's size.
class QualityMeter {
public:
    void add(const features::RgbImage& frame);
    // Nothing before the first frame.
    std::optional<ClipQuality> result() const;

private:
    struct Frame {
        double fine = 0, coarse = 0, speckle = 0, mean = 0, clipped = 0, crushed = 0;
        bool black = false;
    };
    std::vector<Frame> frames_;
    std::vector<double> gains_;    // log gain change of each step
    std::vector<double> changes_;  // mean change of the coarse picture of each step
    std::vector<double> structure_;  // the same with the step's gain change taken out
    int frozen_ = 0;
    // The frame's and the previous frame's luma at half size and coarse picture.
    std::vector<float> half_, prev_half_, blocks_, prev_blocks_;
    int width_ = 0, height_ = 0;
};

// The figures of every frame of `frames`, for tests and tools.
ClipQuality measure_frames(const std::vector<features::RgbImage>& frames);

// The figures as stored with a clip ({"v": QUALITY_VERSION, ...}, numbers
// rounded to what the comparison needs) and back; nothing for a value that
// is not such an object or is of another version.
nlohmann::ordered_json quality_json(const ClipQuality& q);
std::optional<ClipQuality> quality_from_json(const nlohmann::ordered_json& v);

}  // namespace ostrel::core
