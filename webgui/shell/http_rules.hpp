#pragma once
// The pure rules of the local HTTP server: request-target translation, the
// Range header, media types, HTTP dates and the small texts of the answers.
// No I/O here, so each rule can be tested and fuzzed on its own.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::http {

// A request target turned into path components below the served root.
struct TranslatedPath {
    std::vector<std::string> parts;  // never empty, ".", ".." or holding '/' or NUL
    bool trailing_slash = false;     // the decoded path ended with '/'
    bool unusable = false;           // a component held a NUL byte: nothing can match
};

// Cuts the target at '#' and then at '?', percent-decodes it (bytes kept as
// they are; a malformed escape stays literal), normalises it and keeps the
// components that stay inside the root.
TranslatedPath translate_target(std::string_view target);

// The target without its query and fragment, as sent.
std::string_view target_path(std::string_view target);
// The query of the target ("" when none), without '?' and without fragment.
std::string_view target_query(std::string_view target);

// Where a folder asked for without its final '/' is sent: the path with '/'
// added and the query kept. A leading run of '/' and '\\' becomes one '/',
// so the address can never name another host.
std::string folder_location(std::string_view target);

// Percent-decoding of one text; malformed escapes stay as they are.
std::string percent_decode(std::string_view s);
// Percent-encoding of a path for a link: unreserved bytes and '/' kept.
std::string percent_encode_path(std::string_view s);

// One byte range, both ends included.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t length() const { return end - start + 1; }
};

// Reads a Range header value for a file of `size` bytes. Nothing when the
// range cannot be satisfied (the 416 answer):
//   unit = before the first '=' (blanks ignored), exactly "bytes";
//   text = after it, trimmed, split at the first '-' into first and last;
//   first empty: the last N bytes; else first..last (last empty: to the end);
//   end clamped to size-1; whole numbers are decimal with an optional sign
//   and blanks around them; start > end or start >= size cannot be met.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size);

// A decimal whole number with an optional sign and blanks around it.
// Magnitudes beyond 2^62 are held at 2^62, which no file size reaches.
std::optional<std::int64_t> parse_whole_number(std::string_view s);

// Media type by extension: as written, then lower-cased; text types carry
// charset=utf-8. application/octet-stream when unknown.
std::string content_type_for(std::string_view file_name);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::time_t t);
// Reads the three HTTP date forms (IMF-fixdate, RFC 850, asctime), all GMT.
std::optional<std::time_t> parse_http_date(std::string_view s);

// Text with &, <, >, " and ' escaped for HTML.
std::string html_escape(std::string_view s);

// The reason phrase of a status code.
std::string_view reason_phrase(int status);

// Whether `host` (a Host header) names this server: 127.0.0.1:PORT or
// localhost:PORT.
bool host_allowed(std::string_view host, int port);
// Whether `origin` (an Origin header) is the page's own origin.
bool origin_allowed(std::string_view origin, int port);
// Constant-time comparison of two secrets.
bool same_secret(std::string_view a, std::string_view b);

// The value of cookie `name` in a Cookie header ("a=1; b=2"); nothing when
// absent.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// A whole number written with min_len to max_len decimal digits and nothing
// else; nothing otherwise.
std::optional<int> digits(std::string_view s, size_t min_len, size_t max_len);

// One query parameter's value, percent-decoded ('+' as blank); nothing when absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace ostrel::http
