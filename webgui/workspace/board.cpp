// Placeholder: each operation here answers a failed call until it is built.
#include <stdexcept>

#include "webgui/shell/backend.hpp"

namespace ostrel {

json Backend::current_payload() {
    throw std::runtime_error("未实现");
}

json Backend::save_state(const json&) {
    throw std::runtime_error("未实现");
}

json Backend::set_thumb_frame(const std::string&, const json&) {
    throw std::runtime_error("未实现");
}

json Backend::_payload() const {
    throw std::runtime_error("未实现");
}

std::string Backend::_video_url(const std::string&, const json&) const {
    throw std::runtime_error("未实现");
}

}  // namespace ostrel
