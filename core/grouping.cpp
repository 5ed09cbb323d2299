#include "core/grouping.hpp"
