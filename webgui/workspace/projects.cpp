// Placeholder: each operation here answers a failed call until it is built.
#include <stdexcept>

#include "webgui/shell/backend.hpp"

namespace ostrel {

json Backend::list_projects() {
    throw std::runtime_error("未实现");
}

json Backend::create_project(const json&, const json&) {
    throw std::runtime_error("未实现");
}

json Backend::open_project(const std::string&) {
    throw std::runtime_error("未实现");
}

json Backend::rename_project(const std::string&, const json&) {
    throw std::runtime_error("未实现");
}

json Backend::delete_project(const std::string&) {
    throw std::runtime_error("未实现");
}

json Backend::duplicate_project(const std::string&) {
    throw std::runtime_error("未实现");
}

json Backend::reveal_folder(const std::string&) {
    throw std::runtime_error("未实现");
}

json Backend::_load_projects() {
    throw std::runtime_error("未实现");
}

void Backend::_save_projects(const json&) {
    throw std::runtime_error("未实现");
}

json Backend::_project_view(const json&) {
    throw std::runtime_error("未实现");
}

void Backend::_gen_project_thumb(const std::string&, const fs::path&) {
    throw std::runtime_error("未实现");
}

}  // namespace ostrel
