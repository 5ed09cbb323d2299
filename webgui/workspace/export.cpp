// Placeholder: each operation here answers a failed call until it is built.
#include <stdexcept>

#include "webgui/shell/backend.hpp"

namespace ostrel {

json Backend::apply(const json&, const std::string&) {
    throw std::runtime_error("未实现");
}

json Backend::apply_full(const json&, const std::string&) {
    throw std::runtime_error("未实现");
}

json Backend::_do_export(const json&, bool, const std::string&, const std::map<std::string, fs::path>&) {
    throw std::runtime_error("未实现");
}

ExportPlan Backend::_plan_export(const json&, bool, const std::map<std::string, fs::path>&) {
    throw std::runtime_error("未实现");
}

}  // namespace ostrel
