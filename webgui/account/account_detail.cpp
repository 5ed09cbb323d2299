// Value conversions, Base64 and UTF-8 checks for the sign-in files.
#include "webgui/account/account_detail.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "webgui/account/keychain.hpp"
#include "webgui/shell/backend.hpp"

namespace ostrel::account {

namespace {

// Turns loosely typed JSON values and raw bytes into checked C++ values, and gives the sign-in
// code its clock and keychain. Unusable input is reported through the result, as an empty
// optional, false or an empty text, rather than by an exception of its own. Number texts pass
// through strip before their digits are read, and Base64 text is checked in full before OpenSSL
// decodes it.
constexpr std::string_view BLANKS = " \t\n\r\v\f";
constexpr long long MAX_LL = std::numeric_limits<long long>::max();
constexpr long long MIN_LL = std::numeric_limits<long long>::min();

std::optional<long long> whole_number_text(std::string_view text) {
    std::string s = strip(text);
    // An empty or blank text counts as 0, like null, but a lone sign is refused below.
    if (s.empty()) return 0;
    size_t i = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return std::nullopt;
    long long v = 0;
    bool saturated = false;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        const int d = s[i] - '0';
        // The scan goes on after the limit is reached so that a stray character still refuses the
        // text: twenty nines give MAX_LL, twenty nines and an x give nothing.
        if (saturated) continue;
        // Accumulate toward the sign so that the lowest value fits too.
        if (negative && v < (MIN_LL + d) / 10) {
            saturated = true;
            // The test runs before the multiplication, as signed overflow is undefined. Division
            // cuts toward zero, so the bound is exact: after -922337203685477580 a digit 8 still
            // fits and gives MIN_LL, while a 9 ends here.
            v = MIN_LL;
        } else if (!negative && v > (MAX_LL - d) / 10) {
            saturated = true;
            v = MAX_LL;
        } else {
            v = negative ? v * 10 - d : v * 10 + d;
        }
    }
    return v;
}

}  // namespace

std::string strip(std::string_view text) {
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(BLANKS);
    return std::string(text.substr(first, last - first + 1));
}

std::optional<long long> whole_number(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return 0;
        case json::value_t::boolean: return value.get<bool>() ? 1 : 0;
        case json::value_t::number_integer: return value.get<long long>();
        // The JSON library stores parsed non-negative integers as unsigned, so ordinary positive
        // numbers come this way too.
        case json::value_t::number_unsigned: {
            const auto u = value.get<unsigned long long>();
            return u > static_cast<unsigned long long>(MAX_LL) ? MAX_LL : static_cast<long long>(u);
        }
        case json::value_t::number_float: {
            const double d = std::trunc(value.get<double>());
            // NaN fails both comparisons below and would reach the cast, which is undefined for
            // it.
            if (std::isnan(d)) return std::nullopt;
            // This is 2^63, one above MAX_LL, which a double cannot hold exactly. Infinities stop
            // at these two limits as well.
            if (d >= 9.2233720368547758e18) return MAX_LL;
            if (d <= -9.2233720368547758e18) return MIN_LL;
            return static_cast<long long>(d);
        }
        // Texts are stricter than numbers: 2.5 gives 2, but "2.5" gives nothing.
        case json::value_t::string: return whole_number_text(value.get_ref<const std::string&>());
        default: return std::nullopt;
    }
}

// Reads the length from the lead byte and builds the code point from six bits per following byte:
// E2 82 AC gives 2, then 0x82, then 0x20AC. A following byte in lead position is refused.
bool valid_utf8(std::string_view bytes) {
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        size_t len;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        // Reached only by an accepted sequence, so i stands on a lead byte at each turn.
        i += len;
    }
    return true;
}

std::string base64_encode(std::string_view bytes) {
    if (bytes.empty()) return {};
    // Four characters for each started group of three bytes, plus the terminating zero
    // EVP_EncodeBlock writes but does not count: 5 bytes need 8 + 1. The input length must fit an
    // int.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

// The checks come first because EVP_DecodeBlock itself tolerates white space around the text.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return std::string();
    size_t pad = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '+' || c == '/';
        // Once a padding sign has been seen only another may follow, so "AA=A" is refused.
        if (c == '=') {
            if (i + 2 < text.size()) return std::nullopt;  // padding only in the last two places
            ++pad;
        } else if (!alpha || pad > 0) {
            return std::nullopt;
        }
    }
    std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0 || static_cast<size_t>(n) < pad) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes, so those are cut off here: "TWE=" decodes to 3
    // bytes, less 1, which leaves "Ma".
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n) - pad);
}

// A missing key, a value of another type and a stored empty text look the same to the caller.
std::string text_of(const json& record, const char* key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Wall-clock time, which can jump when the system clock is set.
long long now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// A keychain already set on the backend is kept. The check takes no lock, so first use must not
// run on two threads at once; the reference holds only while the backend keeps that keychain.
Keychain& keychain_of(Backend& backend) {
    if (!backend.keychain) backend.keychain = make_platform_keychain();
    return *backend.keychain;
}

}  // namespace ostrel::account
