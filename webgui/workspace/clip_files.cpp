// Placeholder: each operation here answers a failed call until it is built.
#include <stdexcept>

#include "webgui/shell/backend.hpp"

namespace ostrel {

json Backend::open_output() {
    throw std::runtime_error("未实现");
}

json Backend::reveal(const std::string&) {
    throw std::runtime_error("未实现");
}

json Backend::delete_files(const json&) {
    throw std::runtime_error("未实现");
}

json Backend::media_info(const std::string&) {
    throw std::runtime_error("未实现");
}

double parse_rate(const std::string&) {
    throw std::runtime_error("未实现");
}

std::optional<std::string> _find_ffprobe() {
    throw std::runtime_error("未实现");
}

void _trash(const fs::path&) {
    throw std::runtime_error("未实现");
}

}  // namespace ostrel
