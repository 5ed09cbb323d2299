// The Range rule: whatever the header says, a satisfiable answer lies
// inside the file, and the same value read twice gives the same answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "webgui/shell/http_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes pick the file size: small sizes and a few large ones.
    const std::uint16_t pick = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
    const std::uint64_t file_size = (pick & 0x8000) ? (static_cast<std::uint64_t>(pick & 0x7fff) << 40) : pick;
    const std::string_view value(reinterpret_cast<const char*>(data + 2), size - 2);

    const auto r = ostrel::http::parse_range(value, file_size);
    if (r) {
        if (!(r->start <= r->end && r->end < file_size)) std::abort();
        if (r->length() == 0 || r->length() > file_size) std::abort();
    }
    const auto again = ostrel::http::parse_range(value, file_size);
    if (r.has_value() != again.has_value()) std::abort();
    if (r && (r->start != again->start || r->end != again->end)) std::abort();
    // An empty file never has a satisfiable range.
    if (ostrel::http::parse_range(value, 0)) std::abort();
    (void)ostrel::http::parse_whole_number(value);
    return 0;
}
