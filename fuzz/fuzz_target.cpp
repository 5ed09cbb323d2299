// Request-target translation and the other text rules: no component can
// climb out of the root, and each rule holds on any bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webgui/shell/http_rules.hpp"

namespace http = ostrel::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    const http::TranslatedPath t = http::translate_target(in);
    bool has_nul = false;
    for (const std::string& part : t.parts) {
        if (part.empty() || part == "." || part == "..") std::abort();
        if (part.find('/') != std::string::npos) std::abort();
        if (part.find('\0') != std::string::npos) has_nul = true;
    }
    if (has_nul != t.unusable) std::abort();
    // The path of a target never holds its query or fragment.
    const std::string_view path = http::target_path(in);
    if (path.find('?') != std::string_view::npos || path.find('#') != std::string_view::npos) std::abort();
    // Translating the encoded form of the parts gives the same parts.
    if (!t.unusable) {
        std::string joined = "/";
        for (const std::string& part : t.parts) joined += http::percent_encode_path(part) + "/";
        const http::TranslatedPath back = http::translate_target(joined);
        if (back.parts != t.parts) std::abort();
    }

    const std::string escaped = http::html_escape(in);
    if (escaped.find_first_of("<>\"'") != std::string::npos) std::abort();
    (void)http::content_type_for(in);
    (void)http::query_param(in, "token");
    (void)http::host_allowed(in, 8080);
    (void)http::origin_allowed(in, 8080);
    if (const auto t1 = http::parse_http_date(in)) {
        const auto t2 = http::parse_http_date(http::http_date(*t1));
        if (!t2 || *t2 != *t1) std::abort();
    }
    return 0;
}
