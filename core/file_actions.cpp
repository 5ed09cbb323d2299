#include "core/file_actions.hpp"
