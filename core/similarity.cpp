#include "core/similarity.hpp"
