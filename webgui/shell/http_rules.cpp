/*
 * Turns raw request texts (target, Range, dates, Host, Origin, Cookie, query) into plain values,
 * and formats a few values back into header or page text. The functions keep no state between
 * calls and build on each other: the target is cut first, then percent-decoded, then split into
 * components, while byte ranges rest on the whole-number reader and dates on the digit, month and
 * time helpers. Readers that can fail return an empty optional instead of throwing. Results of
 * type string_view taken from an argument point into the caller's text, so that text must outlive
 * them.
 */
#include "webgui/shell/http_rules.hpp"

#include <array>
#include <cctype>
#include <cstring>
#include <map>

namespace ostrel::http {

namespace {

// Low enough that the digit step below can be checked before it multiplies, and that a held value
// can be negated. File sizes are clamped to the same cap, so both sides of a range comparison fit
// in a signed 64-bit number.
constexpr std::int64_t NUMBER_CAP = std::int64_t{1} << 62;

// A fixed set of bytes, so trimming does not depend on the process locale as std::isspace does.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns a narrower view of the same bytes and copies nothing; a text of blanks alone comes back
// empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Returns -1 for a byte that is no hex digit, which callers must test before using the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// The fragment goes first, so a '?' after '#' is not mistaken for a query. When a mark is absent,
// find gives npos and substr keeps the whole text.
std::string_view target_path(std::string_view target) {
    target = target.substr(0, target.find('#'));
    return target.substr(0, target.find('?'));
}

std::string_view target_query(std::string_view target) {
    target = target.substr(0, target.find('#'));
    const size_t q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

// Works on the target as sent, without decoding, so escapes reach the new address unchanged:
// "//a/b?x=1" becomes "/a/b/?x=1".
std::string folder_location(std::string_view target) {
    std::string_view path = target_path(target);
    while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
    std::string location = "/";
    location += path;
    // For an empty path the location is already "/", and this test keeps it from becoming "//".
    if (location.back() != '/') location += "/";
    const std::string_view query = target_query(target);
    if (!query.empty()) {
        location += "?";
        location += query;
    }
    return location;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Both hex digits must lie inside the text, so a cut-off escape such as "%4" at the end
        // falls through and is copied as it stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Skips the two digits; the loop's own step passes the '%'. Decoding is a single
                // pass, so "%2541" gives "%41" and not "A".
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::string percent_encode_path(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Iterating as unsigned char keeps c >> 4 within 0 to 15, a valid index into the hex digits.
    // Since '%', '?' and '#' are escaped too, a file name holding them neither forms an escape nor
    // starts a query or fragment.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

TranslatedPath translate_target(std::string_view target) {
    TranslatedPath r;
    // Decoding must come before the split, so that "%2e%2e" and "%2F" are seen as ".." and '/' by
    // the component rules. Otherwise a component could still hold them after the check.
    const std::string decoded = percent_decode(target_path(target));
    r.trailing_slash = !decoded.empty() && decoded.back() == '/';
    // Normalising and then dropping "." and ".." comes to a stack of
    // components where ".." removes the last one and is otherwise ignored.
    size_t pos = 0;
    // With "/a/../b%20c/", "a" is pushed, ".." pops it, and "b c" remains with trailing_slash set.
    // A ".." on an empty stack does nothing, so the result cannot climb above the root. The "<="
    // allows a last empty word after a final '/', which is skipped.
    while (pos <= decoded.size()) {
        size_t next = decoded.find('/', pos);
        if (next == std::string::npos) next = decoded.size();
        std::string_view word(decoded.data() + pos, next - pos);
        pos = next + 1;
        if (word.empty() || word == ".") continue;
        if (word == "..") {
            if (!r.parts.empty()) r.parts.pop_back();
            continue;
        }
        r.parts.emplace_back(word);
    }
    // A NUL would end the name early once it is passed to a C file call, which would then open a
    // different path from the one checked here.
    for (const auto& part : r.parts)
        if (part.find('\0') != std::string::npos) r.unusable = true;
    return r;
}

std::optional<std::int64_t> parse_whole_number(std::string_view s) {
    s = trim(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // A sign with no digits after it is not a number.
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // The test comes before the multiplication, so v * 10 + 9 cannot overflow. Once v reaches
        // the cap it stays there, while the remaining characters are still checked to be digits.
        v = v > (NUMBER_CAP - 9) / 10 ? NUMBER_CAP : std::min<std::int64_t>(v * 10 + (c - '0'), NUMBER_CAP);
    }
    return negative ? -v : v;
}

// For a size of 1000, "bytes=-200" gives 800 to 999, "bytes=500-" gives 500 to 999 and
// "bytes=0-4999" gives 0 to 999. A list such as "0-1,5-6" yields nothing, because "1,5-6" is not a
// whole number.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
    std::string_view unit = value;
    std::string_view text;
    if (const size_t eq = value.find('='); eq != std::string_view::npos) {
        unit = value.substr(0, eq);
        text = value.substr(eq + 1);
    }
    unit = trim(unit);
    text = trim(text);
    if (unit != "bytes") return std::nullopt;

    const size_t dash = text.find('-');
    const std::string_view first = text.substr(0, dash);
    const std::string_view last =
        dash == std::string_view::npos ? std::string_view{} : text.substr(dash + 1);

    const auto isize = static_cast<std::int64_t>(std::min<std::uint64_t>(size, NUMBER_CAP));
    std::int64_t start = 0;
    std::int64_t end = 0;
    if (first.empty()) {
        const auto n = parse_whole_number(last);
        if (!n) return std::nullopt;
        // Asking for more last bytes than the file has starts at 0, so the whole file is sent.
        start = std::max<std::int64_t>(0, isize - *n);
        end = isize - 1;
    } else {
        const auto s = parse_whole_number(first);
        if (!s) return std::nullopt;
        start = *s;
        if (last.empty()) {
            end = isize - 1;
        } else {
            const auto e = parse_whole_number(last);
            if (!e) return std::nullopt;
            end = *e;
        }
    }
    if (end > isize - 1) end = isize - 1;
    // An empty file has end at -1, so no range on it passes. "bytes=-0" fails too, as its start
    // equals the size. The checks also guarantee non-negative values before the casts to unsigned,
    // and start <= end, which ByteRange::length() relies on.
    if (start > end || start >= isize || start < 0) return std::nullopt;
    return ByteRange{static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end)};
}

std::string content_type_for(std::string_view file_name) {
    // std::less<> lets find take a string_view without building a std::string for each lookup.
    static const std::map<std::string, std::string, std::less<>> table = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".map", "application/json; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".bmp", "image/bmp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
        {".mp4", "video/mp4"},
        {".m4v", "video/mp4"},
        {".mov", "video/quicktime"},
        {".webm", "video/webm"},
        {".mkv", "video/x-matroska"},
        {".avi", "video/x-msvideo"},
        {".flv", "video/x-flv"},
        {".ts", "video/mp2t"},
        {".m2ts", "video/mp2t"},
        {".mts", "video/mp2t"},
        {".mpg", "video/mpeg"},
        {".mpeg", "video/mpeg"},
        {".3gp", "video/3gpp"},
        {".wmv", "video/x-ms-wmv"},
        {".mp3", "audio/mpeg"},
        {".m4a", "audio/mp4"},
        {".wav", "audio/wav"},
    };
    // The folder part is removed first, so a dot in a folder name, as in "v1.2/readme", is not
    // taken for an extension.
    const size_t slash = file_name.rfind('/');
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    const size_t dot = file_name.rfind('.');
    // A leading dot marks a hidden name and not an extension, so ".png" alone has no type. In
    // "a.tar.gz" only ".gz" counts.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    const std::string_view ext = file_name.substr(dot);
    if (auto it = table.find(ext); it != table.end()) return it->second;
    if (auto it = table.find(lower(ext)); it != table.end()) return it->second;
    return "application/octet-stream";
}

// max_len must be small enough for the value to fit in an int; nine digits always do. Signs and
// blanks are refused, unlike in parse_whole_number.
std::optional<int> digits(std::string_view s, size_t min_len, size_t max_len) {
    if (s.size() < min_len || s.size() > max_len) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

namespace {

constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Returns 0 for January, the numbering std::tm uses, so the result goes to make_time unchanged.
std::optional<int> month_of(std::string_view m) {
    for (size_t i = 0; i < MONTHS.size(); ++i)
        if (iequals(m, MONTHS[i])) return static_cast<int>(i);
    return std::nullopt;
}

// A run of blanks counts as one separator, which lets the asctime form pad a one-digit day with an
// extra blank.
std::vector<std::string_view> split_blanks(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

std::optional<std::time_t> make_time(int year, int month, int day, std::string_view hms) {
    if (hms.size() != 8 || hms[2] != ':' || hms[5] != ':') return std::nullopt;
    auto h = digits(hms.substr(0, 2), 2, 2);
    auto mi = digits(hms.substr(3, 2), 2, 2);
    auto se = digits(hms.substr(6, 2), 2, 2);
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (!h || !mi || !se || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
    if (day < 1 || day > 31 || year < 1970 || year > 9999) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = *h;
    tm.tm_min = *mi;
    tm.tm_sec = *se;
    // timegm reads the fields as UTC, where mktime would apply the machine's time zone.
    return timegm(&tm);
}

}  // namespace

// Day and month names come from the fixed English tables because strftime would follow the locale,
// and HTTP dates must not. The remainders keep the table indexes in bounds.
std::string http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday % 7],
                  tm.tm_mday, MONTHS[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

// The number of words and the shape of the first one pick the form. The weekday is checked for its
// length or comma only, not against the date.
std::optional<std::time_t> parse_http_date(std::string_view s) {
    s = trim(s);
    const auto w = split_blanks(s);
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (w.size() == 6 && w[0].size() == 4 && w[0].back() == ',' && w[5] == "GMT") {
        auto day = digits(w[1], 1, 2);
        auto mon = month_of(w[2]);
        auto year = digits(w[3], 4, 4);
        if (day && mon && year) return make_time(*year, *mon, *day, w[4]);
        return std::nullopt;
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    if (w.size() == 4 && w[0].size() > 1 && w[0].back() == ',' && w[3] == "GMT" &&
        w[1].size() == 9 && w[1][2] == '-' && w[1][6] == '-') {
        auto day = digits(w[1].substr(0, 2), 2, 2);
        auto mon = month_of(w[1].substr(3, 3));
        auto yy = digits(w[1].substr(7, 2), 2, 2);
        // Two-digit years below 70 fall in the 2000s and the rest in the 1900s: 94 is 1994 and 06
        // is 2006.
        if (day && mon && yy) return make_time(*yy < 70 ? 2000 + *yy : 1900 + *yy, *mon, *day, w[2]);
        return std::nullopt;
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (w.size() == 5 && w[0].size() == 3) {
        auto mon = month_of(w[1]);
        auto day = digits(w[2], 1, 2);
        auto year = digits(w[4], 4, 4);
        if (day && mon && year) return make_time(*year, *mon, *day, w[3]);
    }
    return std::nullopt;
}

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // One pass over the input, so the '&' of an entity just written is not escaped again.
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 416: return "Requested Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

namespace {

// Whether `text` is one of `names` followed by ":PORT".
bool names_with_port(std::string_view text, std::initializer_list<std::string_view> names,
                     int port) {
    std::string suffix(1, ':');
    suffix += std::to_string(port);
    // The suffix includes the colon, so "localhost:18080" does not pass for port 8080: its last
    // five characters are "18080", not ":8080". The size test refuses a text with nothing before
    // the port.
    if (text.size() <= suffix.size() || text.substr(text.size() - suffix.size()) != suffix)
        return false;
    text.remove_suffix(suffix.size());
    for (std::string_view n : names)
        if (iequals(text, n)) return true;
    return false;
}

}  // namespace

// The port is required, so a bare "localhost" is refused. Letter case in the name does not matter.
bool host_allowed(std::string_view host, int port) {
    return names_with_port(host, {"127.0.0.1", "localhost"}, port);
}

bool origin_allowed(std::string_view origin, int port) {
    return names_with_port(origin, {"http://127.0.0.1", "http://localhost"}, port);
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Differences are gathered over the full length instead of stopping at the first one, so the
    // time does not tell how many leading bytes match. volatile keeps the compiler from shortening
    // the loop. Only a difference in length returns early.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^
                                                  static_cast<unsigned char>(b[i])));
    return diff == 0;
}

// The first cookie with the name wins, names are compared with their case, and the value is not
// decoded. Splitting at the first '=' keeps later ones in the value: "a=b=c" gives "b=c". The
// result points into the header text.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const size_t semi = header.find(';');
        const std::string_view pair = trim(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        const size_t eq = pair.find('=');
        if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name) return trim(pair.substr(eq + 1));
    }
    return std::nullopt;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const size_t eq = pair.find('=');
        // The key is decoded before the comparison, so an escaped spelling of the name matches
        // too. The first match wins.
        std::string key = percent_decode(pair.substr(0, eq));
        if (key != name) continue;
        // A parameter without '=' is present with an empty value, which differs from the empty
        // optional for an absent one.
        std::string v(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        // '+' must be replaced before decoding, or an escaped plus would be lost: "a+b%2Bc" gives
        // "a b+c".
        for (char& c : v)
            if (c == '+') c = ' ';
        return percent_decode(v);
    }
    return std::nullopt;
}

}  // namespace ostrel::http
