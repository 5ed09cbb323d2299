// Placeholder: each operation here answers a failed call until it is built.
#include <stdexcept>

#include "webgui/shell/backend.hpp"

namespace ostrel {

fs::path Backend::_state_path() const {
    throw std::runtime_error("未实现");
}

std::optional<json> Backend::_load_state() {
    throw std::runtime_error("未实现");
}

void Backend::_persist() {
    throw std::runtime_error("未实现");
}

std::string Backend::_resolve_lib_name() const {
    throw std::runtime_error("未实现");
}

fs::path Backend::_lib_dir() const {
    throw std::runtime_error("未实现");
}

fs::path Backend::_path(const std::string&) const {
    throw std::runtime_error("未实现");
}

fs::path Backend::_orig_path(const std::string&) const {
    throw std::runtime_error("未实现");
}

bool Backend::_under_source(const fs::path&) const {
    throw std::runtime_error("未实现");
}

std::string _safe_name(const std::optional<std::string>&) {
    throw std::runtime_error("未实现");
}

std::string local_minute_stamp() {
    throw std::runtime_error("未实现");
}

std::string local_second_stamp() {
    throw std::runtime_error("未实现");
}

}  // namespace ostrel
