#include "core/features/extractor.hpp"

#include "core/features/simple.hpp"

namespace ostrel::core {

const FrameExtractor& default_extractor() {
    static const features::SimpleExtractor extractor;
    return extractor;
}

}  // namespace ostrel::core
