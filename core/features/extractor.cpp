#include "core/features/extractor.hpp"
