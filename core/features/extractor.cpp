#include "core/features/extractor.hpp"

#include <cstdio>

#include "core/features/dsift_vlad.hpp"
#include "core/features/embedded.hpp"

namespace ostrel::core {

namespace {

// FNV-1a over the embedded constants: part of the version, so fingerprints
// made with other constants are never taken for this descriptor's.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes, std::uint64_t h) {
    for (std::uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001b3ULL;
    }
    return h;
}

features::DsiftVladExtractor make_default() {
    using namespace features;
    DescriptorConstants c;
    c.codebook = parse_npy(embedded_codebook(), "codebook");
    c.mean = parse_npy(embedded_mean(), "mean");
    c.projection = parse_npy(embedded_projection(), "projection");
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (auto blob : {embedded_codebook(), embedded_mean(), embedded_projection(), embedded_total(), embedded_within(),
                      embedded_counts()})
        h = fnv1a(blob, h);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    // "pc": the vectors are the leading directions; the last step is solved per batch.
    // "raw": frames reach it as raw pictures that ffmpeg has scaled to the
    // working size (not as JPEG files scaled in decoding), which moves the
    // vectors a little.
    // "pts1": each clip's cache holds the points of its local detail beside
    // the fingerprint (the first layout of those files).
    const std::string version = "dsift-vlad" + std::to_string(c.codebook.rows()) + "-pc" +
                                std::to_string(c.projection.rows()) + "-" + std::string(hex, 8) + "-raw-pts1";
    return DsiftVladExtractor(std::move(c), version);
}

}  // namespace

const FrameExtractor& default_extractor() {
    static const features::DsiftVladExtractor extractor = make_default();
    return extractor;
}

}  // namespace ostrel::core
