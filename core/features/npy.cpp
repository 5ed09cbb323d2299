/*
 * Converts between NPY bytes and row-major float matrices. Parsing goes front to back: magic and
 * version, header length, the header's text fields, then the shape, and the payload is copied only
 * once its size matches that shape exactly. Writing produces the same header spelling that the
 * parser looks for, so its output can be read back.
 */
#include "core/features/npy.hpp"

#include <bit>
#include <cstring>

#include "core/errors.hpp"

namespace ostrel::core::features {

// Both directions copy floats as raw memory without swapping bytes.
static_assert(std::endian::native == std::endian::little, "NPY data are read as little-endian");

MatrixRM parse_npy(std::span<const std::uint8_t> bytes, const std::string& what) {
    // Only builds the exception; the callers throw it.
    auto bad = [&](const std::string& why) -> RuntimeError {
        return RuntimeError("descriptor constants " + what + ": " + why);
    };
    // Ten bytes hold the magic, two version bytes and the shortest length field, so the reads
    // below stay in bounds.
    if (bytes.size() < 10 || std::memcmp(bytes.data(), "\x93NUMPY", 6) != 0) throw bad("not an NPY file");
    const int major = bytes[6];
    std::size_t header_len = 0, offset = 0;
    if (major == 1) {
        header_len = bytes[8] | (std::size_t(bytes[9]) << 8);
        offset = 10;
    } else if ((major == 2 || major == 3) && bytes.size() >= 12) {
        header_len = bytes[8] | (std::size_t(bytes[9]) << 8) | (std::size_t(bytes[10]) << 16) |
                     (std::size_t(bytes[11]) << 24);
        offset = 12;
    } else {
        throw bad("unknown NPY version");
    }
    if (offset + header_len > bytes.size()) throw bad("truncated header");
    const std::string header(reinterpret_cast<const char*>(bytes.data() + offset), header_len);
    // Matches the text literally, quotes and blanks included; an equivalent header spelled
    // otherwise is rejected.
    if (header.find("'descr': '<f4'") == std::string::npos) throw bad("not float32");
    if (header.find("'fortran_order': False") == std::string::npos) throw bad("not C order");
    // 'shape': (A,) or (A, B)
    const std::size_t at = header.find("'shape': (");
    if (at == std::string::npos) throw bad("no shape");
    std::size_t pos = at + 10;
    // Returns -1 when no digit is found, which sets a missing number apart from 0. Reading stops
    // after 12 digits, and a longer number then fails the delimiter check that follows.
    auto number = [&]() -> long {
        long v = 0;
        std::size_t digits = 0;
        while (pos < header.size() && header[pos] >= '0' && header[pos] <= '9' && digits < 12)
            v = v * 10 + (header[pos++] - '0'), ++digits;
        return digits == 0 ? -1 : v;
    };
    const long first = number();
    if (first < 0 || pos >= header.size() || header[pos] != ',') throw bad("bad shape");
    ++pos;
    while (pos < header.size() && header[pos] == ' ') ++pos;
    const long second = number();
    if (pos >= header.size() || header[pos] != ')') throw bad("bad shape");
    // "(128,)" has no second number and becomes 1 x 128; "(64, 128)" stays 64 x 128. A third
    // dimension fails the check for the closing bracket.
    const bool one_dim = second < 0;
    const long rows = one_dim ? 1 : first;
    const long cols = one_dim ? first : second;
    const std::size_t data_off = offset + header_len;
    // The division comes first so that an oversized shape is refused before rows * cols could
    // overflow; the second test then also rules out trailing bytes.
    if (rows <= 0 || cols <= 0 || (bytes.size() - data_off) / sizeof(float) / std::size_t(cols) < std::size_t(rows) ||
        bytes.size() - data_off != std::size_t(rows) * std::size_t(cols) * sizeof(float))
        throw bad("data size does not match the shape");
    MatrixRM out(rows, cols);
    std::memcpy(out.data(), bytes.data() + data_off, std::size_t(rows) * std::size_t(cols) * sizeof(float));
    return out;
}

std::string npy_bytes(const MatrixRM& m) {
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(m.rows()) +
                         ", " + std::to_string(m.cols()) + "), }";
    // Magic, version, header length, header padded with blanks and a newline
    // so the data start at a multiple of 64 bytes.
    const std::size_t total = 10 + header.size() + 1;
    header.append((64 - total % 64) % 64, ' ');
    header.push_back('\n');
    // The explicit length keeps the zero version byte, which would otherwise end the string.
    std::string out("\x93NUMPY\x01\x00", 8);
    out.push_back(char(header.size() & 0xff));
    out.push_back(char(header.size() >> 8));
    out += header;
    out.append(reinterpret_cast<const char*>(m.data()), std::size_t(m.size()) * sizeof(float));
    return out;
}

}  // namespace ostrel::core::features
