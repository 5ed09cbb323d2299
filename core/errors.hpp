#pragma once
// The engine's two per-clip failure kinds. Callers skip a clip on exactly
// these two (catch ClipError) and let every other error through.
#include <stdexcept>
#include <string>

namespace ostrel::core {

struct ClipError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// No usable input: no frame could be taken, a bad argument value.
struct ValueError : ClipError {
    using ClipError::ClipError;
};

// A tool cannot be found or fails, the frame descriptor fails.
struct RuntimeError : ClipError {
    using ClipError::ClipError;
};

}  // namespace ostrel::core
