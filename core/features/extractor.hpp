#pragma once
// Frame descriptors: one float32 vector of fixed length per frame image.
// The fingerprinting code only sees this interface, so another extractor
// (a model-based one, a platform framework) can be put in its place.
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::core {

class FrameExtractor {
public:
    virtual ~FrameExtractor() = default;
    // The vector of one image file (JPEG). Throws RuntimeError when the image
    // cannot be read or decoded.
    virtual std::vector<float> describe(const std::filesystem::path& image) const = 0;
    // Length D of every vector.
    virtual int dim() const = 0;
    // Names the descriptor and its learned constants; fingerprints made with
    // another version must never be compared with this one's.
    virtual std::string version() const = 0;
};

// The extractor the application uses. Built once, on first use; thread-safe.
const FrameExtractor& default_extractor();

}  // namespace ostrel::core
