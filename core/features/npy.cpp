#include "core/features/npy.hpp"

#include <bit>
#include <cstring>
#include <regex>

#include "core/errors.hpp"

namespace ostrel::core::features {

static_assert(std::endian::native == std::endian::little, "NPY data are read as little-endian");

MatrixRM parse_npy(std::span<const std::uint8_t> bytes, const std::string& what) {
    auto bad = [&](const std::string& why) -> RuntimeError {
        return RuntimeError("descriptor constants " + what + ": " + why);
    };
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
    if (header.find("'descr': '<f4'") == std::string::npos) throw bad("not float32");
    if (header.find("'fortran_order': False") == std::string::npos) throw bad("not C order");
    std::smatch m;
    static const std::regex shape_re(R"('shape': \((\d+),\s*(\d*)\))");
    if (!std::regex_search(header, m, shape_re)) throw bad("no shape");
    const long rows_or_len = std::stol(m[1].str());
    const bool one_dim = m[2].str().empty();
    const long rows = one_dim ? 1 : rows_or_len;
    const long cols = one_dim ? rows_or_len : std::stol(m[2].str());
    const std::size_t data_off = offset + header_len;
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
    std::string out("\x93NUMPY\x01\x00", 8);
    out.push_back(char(header.size() & 0xff));
    out.push_back(char(header.size() >> 8));
    out += header;
    out.append(reinterpret_cast<const char*>(m.data()), std::size_t(m.size()) * sizeof(float));
    return out;
}

}  // namespace ostrel::core::features
