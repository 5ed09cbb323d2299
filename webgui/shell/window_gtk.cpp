// Builds without a window toolkit: the application serves the page to a browser.
#include <stdexcept>

#include "webgui/shell/window.hpp"

namespace ostrel {

bool window_available() { return false; }

std::unique_ptr<Window> make_window(const WindowOptions&) {
    throw std::runtime_error("this build has no window");
}

}  // namespace ostrel
