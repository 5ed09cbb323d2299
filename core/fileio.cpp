#include "core/fileio.hpp"
