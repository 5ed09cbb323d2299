#include "core/discovery.hpp"
