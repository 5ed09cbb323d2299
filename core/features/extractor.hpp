#pragma once
// Frame descriptors: one float32 vector of fixed length per frame image.
// The fingerprinting code only sees this interface, so another extractor
// (a model-based one, a platform framework) can be put in its place.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/detail.hpp"
#include "core/features/jpeg.hpp"

namespace ostrel::core {

namespace features {
struct FrameDetail;
}

class FrameExtractor {
public:
    virtual ~FrameExtractor() = default;
    // The vector of one image file (JPEG). Throws RuntimeError when the image
    // cannot be read or decoded.
    virtual std::vector<float> describe(const std::filesystem::path& image) const = 0;
    // The vector of a decoded frame (RGB, 8 bits per channel).
    virtual std::vector<float> describe_rgb(const features::RgbImage& frame) const = 0;
    // The size at which a frame of w x h is best handed to describe_rgb:
    // the size the extractor's own decoding of a w x h image file would give,
    // so that a decoder which scales frames down on the way (with area
    // averaging) gives the same kind of picture. w x h when any size will do.
    virtual std::pair<int, int> frame_size_for(int w, int h) const { return {w, h}; }
    // Local detail for the geometric check of clips (core/detail.hpp): an
    // extractor that keeps it fills `detail` while it describes a frame, and
    // later turns what it kept of a frame into the frame's points. One that
    // keeps none describes the frame only and gives no points.
    virtual std::vector<float> describe_rgb(const features::RgbImage& frame, features::FrameDetail* detail) const {
        (void)detail;
        return describe_rgb(frame);
    }
    virtual std::optional<FramePoints> detail_points(const features::FrameDetail& detail) const {
        (void)detail;
        return std::nullopt;
    }
    // Length D of every vector.
    virtual int dim() const = 0;
    // Names the descriptor and its learned constants; fingerprints made with
    // another version must never be compared with this one's.
    virtual std::string version() const = 0;
};

// The extractor the application uses. Built once, on first use; thread-safe.
const FrameExtractor& default_extractor();

}  // namespace ostrel::core
