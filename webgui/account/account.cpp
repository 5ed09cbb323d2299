// Placeholder: each operation here answers a failed call until it is built.
#include <stdexcept>

#include "webgui/shell/backend.hpp"

namespace ostrel {

// Throws std::runtime_error with one fixed text from each of these Backend members, before any
// argument is read or any state is changed. None of them returns a value, not even an empty one,
// so a caller has to catch the exception rather than test the result, and the members that return
// nothing report failure in the same way.
json Backend::auth_status() {
    throw std::runtime_error("未实现");
}

json Backend::auth_send_code(const json&) {
    throw std::runtime_error("未实现");
}

json Backend::auth_login(const json&, const json&) {
    throw std::runtime_error("未实现");
}

json Backend::auth_logout() {
    throw std::runtime_error("未实现");
}

json Backend::auth_delete_account() {
    throw std::runtime_error("未实现");
}

json Backend::_auth_settings() {
    throw std::runtime_error("未实现");
}

std::string Backend::_device_id() {
    throw std::runtime_error("未实现");
}

json Backend::_device_info() {
    throw std::runtime_error("未实现");
}

std::optional<json> Backend::_keychain_get() {
    throw std::runtime_error("未实现");
}

void Backend::_keychain_set(const json&) {
    throw std::runtime_error("未实现");
}

void Backend::_keychain_delete() {
    throw std::runtime_error("未实现");
}

json Backend::_auth_request(const std::string&, const json&, const std::string&) {
    throw std::runtime_error("未实现");
}

void Backend::_save_auth_response(const json&) {
    throw std::runtime_error("未实现");
}

json Backend::_refresh_auth(const json&) {
    throw std::runtime_error("未实现");
}

}  // namespace ostrel
