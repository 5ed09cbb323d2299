// Text rules of the workspace: UTF-8, white space, URL components, float
// texts, folder paths and project ids.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "webgui/shell/platform.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel::ws {

namespace {

// Length of the well-formed UTF-8 sequence starting at text[i] and its code
// point, or {1, -1} for a byte that does not start one.
std::pair<size_t, long> next_char(std::string_view text, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    // Callers must keep i below text.size(), as this byte is read unchecked.
    const unsigned char c = b(i);
    if (c < 0x80) return {1, c};
    size_t len = 0;
    long cp = 0;
    long min = 0;
    // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 only code points past
    // 0x10FFFF, so the lead ranges leave them out.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return {1, -1};
    }
    // A sequence cut off by the end of the text counts as one bad byte, which lets callers step
    // past it.
    if (i + len > text.size()) return {1, -1};
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return {1, -1};
        // Each continuation byte adds six bits: E2 82 AC gives 2, then 130, then 8364, which is
        // U+20AC.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The minimum catches overlong forms the lead byte allows, such as E0 80 80 for 0; surrogates
    // and values past the Unicode limit are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {1, -1};
    return {len, cp};
}

// The characters Python's str.isspace() accepts.
bool is_space(long cp) {
    switch (cp) {
        case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) ||
                   (cp >= 0x2000 && cp <= 0x200A);
    }
}

}  // namespace

bool valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        auto [len, cp] = next_char(text, i);
        // The length is at least 1 even for a bad byte, but only a code point below zero marks the
        // failure. Empty text is valid.
        if (cp < 0) return false;
        i += len;
    }
    return true;
}

std::string trim_space(std::string_view text) {
    size_t begin = 0;
    size_t end = 0;  // end of the last non-space character
    bool seen = false;
    for (size_t i = 0; i < text.size();) {
        auto [len, cp] = next_char(text, i);
        // A malformed byte has code point -1, which is no space, so it is kept like any other
        // character. In " a b " begin becomes 1 and end 4, leaving the inner space alone.
        if (!is_space(cp)) {
            if (!seen) begin = i, seen = true;
            end = i + len;
        }
        i += len;
    }
    return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

// Counts code points, so a cut never splits a character.
std::string first_chars(std::string_view text, size_t count) {
    size_t i = 0;
    // Each malformed byte counts as one character, and text shorter than count comes back whole.
    for (size_t n = 0; n < count && i < text.size(); ++n) i += next_char(text, i).first;
    return std::string(text.substr(0, i));
}

std::string percent_encode(std::string_view component) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(component.size() * 3);
    for (char ch : component) {
        // The unsigned value keeps the table index in range for bytes from 0x80 up. Encoding goes
        // byte by byte, so C3 A9 becomes %C3%A9, a space %20 and a slash %2F.
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string float_repr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    std::array<char, 64> buf{};
    const double mag = std::fabs(x);
    // Follows the limits of Python's repr: 0.0001 stays fixed, while 0.00001 becomes 1e-05 and
    // 1e16 becomes 1e+16. Zero is excluded because it would otherwise fall below the lower limit.
    const bool exp_form = mag != 0.0 && (mag < 1e-4 || mag >= 1e16);
    // Without a precision, to_chars gives the shortest digits that read back as the same double.
    // The limits on fixed form keep the text well within the buffer.
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x,
                             exp_form ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf.data(), res.ptr);
    // Fixed form writes 3.0 as "3", so the suffix keeps it recognisable as a float.
    if (!exp_form && s.find('.') == std::string::npos) s += ".0";
    return s;
}

// Expands only "~" and a leading "~/"; a form such as "~name" is returned unchanged.
std::string expand_home(const std::string& path) {
    if (path == "~") return platform::home_dir().string();
    if (path.rfind("~/", 0) == 0) {
        std::string home = platform::home_dir().string();
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        // The rest of the path brings its own slash, so a home of "/" is emptied to make "~/a"
        // become "/a", not "//a".
        if (home == "/") home.clear();
        return home + path.substr(1);
    }
    return path;
}

// Works on the text alone, without touching the file system, so ".." parts stay and links are not
// resolved. "/a//b/./c/" becomes "/a/b/c".
std::string normal_folder_text(const std::string& path) {
    const std::string text = expand_home(path);
    const bool absolute = !text.empty() && text.front() == '/';
    std::string out = absolute ? "/" : "";
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = text.find('/', i);
        if (j == std::string::npos) j = text.size();
        const std::string_view part(text.data() + i, j - i);
        if (!part.empty() && part != ".") {
            // The root already ends in a slash, so none is added before its first part.
            if (!out.empty() && out.back() != '/') out += '/';
            out += part;
        }
        i = j + 1;
    }
    // Empty input and "./" have no parts left and both mean the current folder.
    if (out.empty()) out.push_back('.');
    return out;
}

std::string md5_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The call can fail where the OpenSSL setup disallows MD5, hence the exception instead of an
    // empty digest.
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 计算失败");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string new_project_id() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        throw std::runtime_error("无法生成随机数");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    // The twelve digits come from b[0] to b[5], which gives 48 random bits.
    return s.substr(0, 12);
}

// Accepts a single path part that cannot climb or nest. NUL is refused because C path calls would
// end the name there.
bool plain_component(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

bool plain_relative(std::string_view rel) {
    if (rel.empty() || rel.front() == '/') return false;
    for (size_t start = 0;;) {
        const size_t slash = rel.find('/', start);
        // With no slash left, npos serves as the count and takes the rest. Empty parts fail, so
        // "a//b" and "a/" are refused, as is "a/../b".
        if (!plain_component(rel.substr(start, slash == std::string_view::npos ? slash : slash - start))) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// The index borrows both keys and values, so the object must outlive it and stay unmodified. A
// non-object gives an empty index.
std::unordered_map<std::string_view, const json*> member_index(const json& object) {
    std::unordered_map<std::string_view, const json*> index;
    if (!object.is_object()) return index;
    index.reserve(object.size());
    // emplace keeps the first entry if a key occurs twice.
    for (auto it = object.begin(); it != object.end(); ++it) index.emplace(it.key(), &it.value());
    return index;
}

}  // namespace ostrel::ws
