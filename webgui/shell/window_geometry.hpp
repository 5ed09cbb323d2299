#pragma once
// The window's size and maximised state as the user left them, kept in the
// data folder ("window.json": {"width", "height", "maximized"}) so that the
// next start opens the window the same way.
#include <filesystem>
#include <optional>

namespace ostrel {

struct WindowGeometry {
    int width = 0;   // the size when not maximised
    int height = 0;
    bool maximized = false;
};

// The geometry kept in `file`; nothing when there is none or it cannot be
// read, or its size is not between the minimum given and 16384 pixels.
std::optional<WindowGeometry> read_window_geometry(const std::filesystem::path& file, int min_width, int min_height);

// Keeps `g` in `file` (written aside and renamed); failures are ignored: a
// window of the usual size next time is all that is lost.
void write_window_geometry(const std::filesystem::path& file, const WindowGeometry& g);

}  // namespace ostrel
