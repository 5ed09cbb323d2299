#include "core/fingerprint.hpp"
