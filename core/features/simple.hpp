#pragma once
// A small global descriptor: colour layout, colour histogram and gradient
// orientation energy. Cheap and free of learned constants.
#include "core/features/extractor.hpp"

namespace ostrel::core::features {

class SimpleExtractor final : public FrameExtractor {
public:
    std::vector<float> describe(const std::filesystem::path& image) const override;
    int dim() const override;
    std::string version() const override;
};

}  // namespace ostrel::core::features
