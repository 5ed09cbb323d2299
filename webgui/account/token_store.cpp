// The token store: the stored sign-in in the keychain, as the Base64 text of
// its UTF-8 JSON text, with an owner-only file as fallback for when the
// keychain cannot be written. Keychain failures never reach the page.
#include <stdexcept>
#include <system_error>

#include "core/fileio.hpp"
#include "webgui/account/account_detail.hpp"
#include "webgui/account/keychain.hpp"
#include "webgui/shell/backend.hpp"

namespace ostrel {

namespace {

// JSON from UTF-8 text; nothing when either is malformed.
std::optional<json> parse_utf8_json(const std::string& bytes) {
    if (!account::valid_utf8(bytes)) return std::nullopt;
    json v = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

void remove_fallback(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) throw std::system_error(ec, "无法删除登录信息文件");
}

}  // namespace

std::optional<json> Backend::_keychain_get() {
    if (auto data = account::keychain_of(*this).find()) {
        const std::string text = account::strip(*data);
        if (!text.empty())
            if (auto bytes = account::base64_decode(text))
                if (auto record = parse_utf8_json(*bytes)) return record;
    }
    auto bytes = core::read_file(auth_token_file());
    if (!bytes) return std::nullopt;
    return parse_utf8_json(*bytes);
}

void Backend::_keychain_set(const json& tokens) {
    fs::create_directories(app_support);
    if (account::keychain_of(*this).set(account::base64_encode(tokens.dump()))) {
        remove_fallback(auth_token_file());
        return;
    }
    // Owner-only from its creation, and replaced whole, so that neither
    // another user nor a crash ever sees part of it.
    core::write_file_atomic(auth_token_file(), dump_file_json(tokens), 0600);
}

void Backend::_keychain_delete() {
    account::keychain_of(*this).erase();
    remove_fallback(auth_token_file());
}

}  // namespace ostrel
