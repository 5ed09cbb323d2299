// Placeholder: each operation here answers a failed call until it is built.
#include <stdexcept>

#include "webgui/shell/backend.hpp"

namespace ostrel {

json Backend::analyze() {
    throw std::runtime_error("未实现");
}

json Backend::recluster(double) {
    throw std::runtime_error("未实现");
}

json Backend::scan(double) {
    throw std::runtime_error("未实现");
}

std::optional<core::SimMatrix> Backend::_sim(const std::vector<std::string>&) {
    throw std::runtime_error("未实现");
}

std::optional<size_t> Backend::_best_group(const std::string&, const json&, double) {
    throw std::runtime_error("未实现");
}

json Backend::_idx_groups_to_state(const core::Partition&, const std::vector<std::string>&) const {
    throw std::runtime_error("未实现");
}

void Backend::_touch_scan_time() {
    throw std::runtime_error("未实现");
}

std::optional<std::string> Backend::_tool_error() const {
    throw std::runtime_error("未实现");
}

}  // namespace ostrel
