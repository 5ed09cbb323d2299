// The account-service settings and the identity of this computer.
#include <openssl/rand.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/fileio.hpp"
#include "webgui/account/account_detail.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/shell/platform.hpp"

namespace ostrel {

namespace {

constexpr const char* AUTH_URL_ENV = "OSTREL_AUTH_URL";
constexpr const char* DEFAULT_BASE_URL = "http://127.0.0.1:8765";
// Inside each of the system's settings folders.
constexpr const char* SYSTEM_AUTH_CONFIG = "ostrel/auth.json";

// Lays the keys of a settings file over `s`; a file that cannot be read or
// parsed, or that is no object, is ignored.
void lay_over(json& s, const fs::path& file) {
    if (auto text = core::read_file(file)) {
        json layer = json::parse(*text, nullptr, /*allow_exceptions=*/false);
        if (layer.is_object())
            for (auto& [key, value] : layer.items()) s[key] = value;
    }
}

// The value of `base_url` as text. A null reads as no address.
std::string url_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return v.dump();
}

// A random version-4 UUID as 32 lower-case hexadecimal digits.
std::string new_device_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("无法生成设备标识");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string id;
    for (unsigned char c : b) {
        id += hex[c >> 4];
        id += hex[c & 15];
    }
    return id;
}

}  // namespace

std::optional<fs::path> Backend::system_auth_config() const {
    for (const auto& dir : system_config_dirs) {
        std::error_code ec;
        const fs::path file = dir / SYSTEM_AUTH_CONFIG;
        if (fs::exists(file, ec)) return file;
    }
    return std::nullopt;
}

json Backend::_auth_settings() {
    json s = json::object();
    s["required"] = true;
    s["base_url"] = DEFAULT_BASE_URL;
    s["offline_days"] = 7;

    // Layers, each laid over the one before key by key: the defaults, the
    // settings for every user of the computer, the environment's address,
    // the user's own auth.json.
    if (auto system = system_auth_config()) lay_over(s, *system);
    if (const char* env = std::getenv(AUTH_URL_ENV)) s["base_url"] = std::string(env);
    lay_over(s, auth_config());

    std::string url = url_text(s["base_url"]);
    while (!url.empty() && url.back() == '/') url.pop_back();
    s["base_url"] = url;

    auto days = account::whole_number(s["offline_days"]);
    if (!days) throw std::runtime_error("账号设置 offline_days 不是整数：" + s["offline_days"].dump());
    s["offline_days"] = *days;

    s["required"] = truthy(s["required"]);
    return s;
}

std::string Backend::_device_id() {
    const fs::path file = device_id_file();
    if (auto text = core::read_file(file)) {
        if (!account::valid_utf8(*text)) throw std::runtime_error("设备标识文件不是 UTF-8 文本");
        std::string id = account::strip(*text);
        if (!id.empty()) return id;
    } else {
        std::error_code ec;
        if (fs::exists(file, ec) || ec) throw std::runtime_error("无法读取设备标识文件");
    }
    fs::create_directories(app_support);
    std::string id = new_device_id();
    core::write_file_atomic(file, id, 0600);
    return id;
}

json Backend::_device_info() {
    std::string name = platform::computer_name();
    if (name.empty()) name = "Mac";
    json info = json::object();
    info["id"] = _device_id();
    info["name"] = name;
    info["platform"] = platform::platform_description();
    return info;
}

}  // namespace ostrel
