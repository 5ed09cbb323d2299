#pragma once
// Helpers shared by the sign-in files: value conversions, Base64, UTF-8.
#include <optional>
#include <string>
#include <string_view>

#include "webgui/shell/json.hpp"

namespace ostrel {

class Backend;
class Keychain;

namespace account {

// White space stripped from both ends (blanks, tabs, line ends).
std::string strip(std::string_view text);

// A value as a whole number: a number cut toward zero, true as 1, a text
// spelling a decimal whole number (blanks around it allowed); null, false and
// an empty text give 0. Values beyond the 64-bit range are held at its ends.
// Nothing for anything else.
std::optional<long long> whole_number(const json& value);

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// Standard Base64 with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// Strict Base64: only the standard alphabet, a length that is a multiple of
// four, padding only at the end. Nothing for anything else.
std::optional<std::string> base64_decode(std::string_view text);

// record[key] when the record is an object holding a text there, else "".
std::string text_of(const json& record, const char* key);

// The current time in whole seconds since the Unix epoch.
long long now_seconds();

// The backend's keychain, made on first use when none was set.
Keychain& keychain_of(Backend& backend);

}  // namespace account
}  // namespace ostrel
