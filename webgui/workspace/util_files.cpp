// File formats of the workspace: NPY fingerprint caches, the JPEG header of
// sprite sheets, and the lenient readers of "state.json" and "projects.json".
#include <turbojpeg.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/fileio.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel::ws {

// Packs fingerprint matrices into NPY bytes and unpacks them, takes a JPEG's size from its bytes,
// and cleans stored JSON down to entries of the expected type. Decoding runs in stages: the fixed
// preamble locates the header, HeaderParser turns that text into fields, and floats are copied
// only once shape and byte count agree. Input that cannot be used at all gives an empty optional,
// or an empty array for the project list. The functions share no mutable state, so they need no
// call order. This check pins float to the four-byte IEEE form the '<f4' element type needs.
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4);

namespace {

constexpr char NPY_MAGIC[] = "\x93NUMPY";
// The literal also holds a closing NUL, so copies and comparisons pass this length instead of
// using sizeof.
constexpr size_t NPY_MAGIC_LEN = 6;
constexpr size_t NPY_ALIGN = 64;
// Far above any descriptor length; keeps the size arithmetic small.
constexpr long long NPY_MAX_COLS = 1LL << 24;

std::uint32_t float_bits_le(float f) {
    auto u = std::bit_cast<std::uint32_t>(f);
    if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
    return u;
}

float float_from_le(std::uint32_t u) {
    if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
    return std::bit_cast<float>(u);
}

// A reader of the Python literal dict numpy writes as the NPY header.
class HeaderParser {
public:
    // Keeps a view, not a copy, so the text must outlive the parser. The cursor is never reset:
    // one object serves one parse() call.
    explicit HeaderParser(std::string_view s) : s_(s) {}

    // The have_ flags separate a key that was read from a default value, which lets parse() refuse
    // repeated and missing keys alike. The vector alone could not do this, since the shape () also
    // leaves it empty.
    struct Result {
        std::string descr;
        bool have_descr = false;
        bool fortran = true;
        bool have_fortran = false;
        std::vector<long long> shape;
        bool have_shape = false;
    };

    // Takes the keys in any order with a cursor that only moves forward. A failed string, number
    // or tuple may leave it mid-token, so such a failure ends the parse.
    std::optional<Result> parse() {
        Result r;
        ws();
        if (!eat('{')) return std::nullopt;
        for (;;) {
            ws();
            // Tested before each key so that a trailing comma, as in "'shape': (4, 256), }", is
            // accepted. An empty dict leaves here too and then fails the test for required keys.
            if (eat('}')) break;
            auto key = string_lit();
            if (!key) return std::nullopt;
            ws();
            if (!eat(':')) return std::nullopt;
            ws();
            if (*key == "descr") {
                auto v = string_lit();
                if (!v || r.have_descr) return std::nullopt;
                r.descr = *v, r.have_descr = true;
            } else if (*key == "fortran_order") {
                if (r.have_fortran) return std::nullopt;
                // word() consumes nothing on a mismatch, so False can be tried at the same place.
                // "Falsey" would pass here but fail below, where only a comma or closing brace may
                // follow.
                if (word("True")) r.fortran = true;
                else if (word("False")) r.fortran = false;
                else return std::nullopt;
                r.have_fortran = true;
            } else if (*key == "shape") {
                if (r.have_shape || !tuple(r.shape)) return std::nullopt;
                r.have_shape = true;
            } else {
                return std::nullopt;  // numpy refuses other keys as well
            }
            ws();
            if (eat(',')) continue;
            ws();
            if (eat('}')) break;
            return std::nullopt;
        }
        // Padding spaces and a newline normally follow the dict; anything else left over rejects
        // the header.
        ws();
        if (i_ != s_.size()) return std::nullopt;
        if (!r.have_descr || !r.have_fortran || !r.have_shape) return std::nullopt;
        return r;
    }

private:
    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    bool eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
        return false;
    }
    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    std::optional<std::string> string_lit() {
        // Either quote mark may open the string, but only the same one closes it.
        if (i_ >= s_.size() || (s_[i_] != '\'' && s_[i_] != '"')) return std::nullopt;
        const char q = s_[i_++];
        const size_t start = i_;
        while (i_ < s_.size() && s_[i_] != q) {
            if (s_[i_] == '\\') return std::nullopt;  // no escapes in the keys we accept
            ++i_;
        }
        if (i_ >= s_.size()) return std::nullopt;
        std::string out(s_.substr(start, i_ - start));
        ++i_;
        return out;
    }
    bool integer(long long& out) {
        const size_t start = i_;
        long long v = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            v = v * 10 + (s_[i_] - '0');
            // Testing after each digit keeps v at or below 2^24 before the next multiplication, so
            // it cannot overflow: 16777216 passes, 16777217 fails on its last digit. The limit
            // covers both dimensions.
            if (v > NPY_MAX_COLS) return false;
            ++i_;
        }
        // A sign is not a digit, so negative sizes end here as well.
        if (i_ == start) return false;
        out = v;
        return true;
    }
    bool tuple(std::vector<long long>& out) {
        if (!eat('(')) return false;
        ws();
        if (eat(')')) return true;
        for (;;) {
            long long v = 0;
            if (!integer(v)) return false;
            out.push_back(v);
            ws();
            if (eat(')')) return out.size() != 1;  // "(3)" is no tuple
            if (!eat(',')) return false;
            ws();
            // A comma before the bracket makes even one number a tuple, so "(3,)" is accepted.
            if (eat(')')) return true;
        }
    }

    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

std::string npy_encode(const core::Fingerprint& array) {
    std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" +
                       std::to_string(array.rows()) + ", " + std::to_string(array.cols()) + "), }";
    // magic (6) + version (2) + header length (2) + dict + padding + '\n'
    const size_t unpadded = NPY_MAGIC_LEN + 2 + 2 + dict.size() + 1;
    // The outer modulo turns a pad of 64 into 0. For a 4 by 256 array the dict has 61 characters,
    // unpadded is 72 and pad is 56; the header text becomes 118 bytes and the data starts at byte
    // 128.
    const size_t pad = (NPY_ALIGN - unpadded % NPY_ALIGN) % NPY_ALIGN;
    dict.append(pad, ' ');
    dict += '\n';
    const auto hlen = static_cast<std::uint16_t>(dict.size());

    std::string out(NPY_MAGIC, NPY_MAGIC_LEN);
    out += '\x01';
    // Appended as a char, because a string literal holding only NUL would add nothing.
    out += '\x00';
    out += static_cast<char>(hlen & 0xFF);
    out += static_cast<char>(hlen >> 8);
    out += dict;
    out.reserve(out.size() + static_cast<size_t>(array.size()) * 4);
    // Rows form the outer loop to match 'fortran_order': False, whatever order the matrix uses in
    // memory.
    for (Eigen::Index r = 0; r < array.rows(); ++r) {
        for (Eigen::Index c = 0; c < array.cols(); ++c) {
            const std::uint32_t u = float_bits_le(array(r, c));
            for (int k = 0; k < 4; ++k) out += static_cast<char>((u >> (8 * k)) & 0xFF);
        }
    }
    return out;
}

std::optional<core::Fingerprint> npy_decode(std::string_view bytes) {
    // Going through unsigned char stops bytes from 0x80 up being sign-extended, which would set
    // the high bits of the values ORed together below.
    const auto byte = [&](size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    // Four bytes beyond the magic cover the version and a version 1 length, so byte(6) to byte(9)
    // can be read without further tests.
    if (bytes.size() < NPY_MAGIC_LEN + 4 || bytes.substr(0, NPY_MAGIC_LEN) != std::string_view(NPY_MAGIC, NPY_MAGIC_LEN))
        return std::nullopt;
    const unsigned major = byte(6);
    size_t header_start = 0;
    size_t header_len = 0;
    if (major == 1) {
        header_start = 10;
        header_len = byte(8) | (byte(9) << 8);
    } else if (major == 2) {
        // Version 2 has a four-byte length, two bytes more than the first test assured.
        if (bytes.size() < 12) return std::nullopt;
        header_start = 12;
        header_len = byte(8) | (byte(9) << 8) | (byte(10) << 16) | (byte(11) << 24);
    } else {
        return std::nullopt;
    }
    if (byte(7) != 0) return std::nullopt;
    // Subtracting is sound because the size is already known to reach header_start; it also avoids
    // adding an unchecked length.
    if (header_len > bytes.size() - header_start) return std::nullopt;
    auto header = HeaderParser(bytes.substr(header_start, header_len)).parse();
    // The number of dimensions is tested before shape[0] and shape[1] are read. A column-major
    // file is refused, not transposed.
    if (!header || header->descr != "<f4" || header->fortran || header->shape.size() != 2 ||
        header->shape[0] != core::SEGMENTS || header->shape[1] < 1)
        return std::nullopt;
    const auto rows = static_cast<size_t>(header->shape[0]);
    const auto cols = static_cast<size_t>(header->shape[1]);
    const size_t data_start = header_start + header_len;
    // Equality rejects both cut-off data and trailing bytes, and it bounds every read in the loop:
    // 4 rows of 256 columns need exactly 4096 bytes.
    if (bytes.size() - data_start != rows * cols * 4) return std::nullopt;

    core::Fingerprint out(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
    size_t at = data_start;
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < cols; ++c, at += 4) {
            const std::uint32_t u = byte(at) | (byte(at + 1) << 8) | (byte(at + 2) << 16) | (byte(at + 3) << 24);
            out(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = float_from_le(u);
        }
    }
    return out;
}

std::optional<std::pair<int, int>> jpeg_size_bytes(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    struct Deleter {
        void operator()(void* h) const { tjDestroy(h); }
    };
    // The owner destroys the handle on every return path, including a failed header read.
    std::unique_ptr<void, Deleter> h(tjInitDecompress());
    if (!h) return std::nullopt;
    int w = 0, ht = 0, subsamp = 0, colorspace = 0;
    // The header reader takes a non-const buffer but does not write to it.
    auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
    // Only the header is parsed; no pixels are decoded, so a size does not prove that the image
    // data is intact.
    if (tjDecompressHeader3(h.get(), data, static_cast<unsigned long>(bytes.size()), &w, &ht,
                            &subsamp, &colorspace) != 0)
        return std::nullopt;
    if (w <= 0 || ht <= 0) return std::nullopt;
    return std::pair{w, ht};
}

std::optional<std::pair<int, int>> jpeg_size(const fs::path& file) {
    // Loads the whole file, and an unreadable file gives the same empty result as a bad header.
    auto bytes = core::read_file(file);
    if (!bytes) return std::nullopt;
    return jpeg_size_bytes(*bytes);
}

namespace {

// Deeper than any file this system writes; deeper ones count as unreadable.
constexpr int STORED_DEPTH_LIMIT = 512;

// The stored file's value, or a discarded value when it cannot be read.
json read_stored(std::string_view text) {
    try {
        return read_json(text, STORED_DEPTH_LIMIT);
    } catch (const JsonReadError&) {
        // A discarded value is neither array nor object, so the type tests in both callers treat
        // it as unusable. Other exception types pass through.
        return json(json::value_t::discarded);
    }
}

}  // namespace

json parse_projects_text(std::string_view text) {
    json parsed = read_stored(text);
    json out = json::array();
    if (!parsed.is_array()) return out;
    for (auto& rec : parsed)
        if (rec.is_object()) out.push_back(std::move(rec));
    return out;
}

// Repairs known keys one by one, so a single bad field does not lose the whole state. Absent keys
// stay absent and unknown keys pass through unchanged.
std::optional<json> parse_state_text(std::string_view text) {
    json parsed = read_stored(text);
    if (!parsed.is_object()) return std::nullopt;  // also a parse failure (discarded)

    if (auto it = parsed.find("meta"); it != parsed.end()) {
        if (!it->is_object()) {
            *it = json::object();
        } else {
            // The reader has already made the keys unique.
            json kept = object_with_room(it->size());
            // Moving a value out leaves its key and the object's layout in place, so the iteration
            // stays valid until *it is replaced.
            for (auto rec = it->begin(); rec != it->end(); ++rec)
                if (rec->is_object()) append_member(kept, rec.key(), std::move(*rec));
            *it = std::move(kept);
        }
    }
    if (auto it = parsed.find("groups"); it != parsed.end()) {
        // Starting from an empty array means a "groups" of the wrong type ends up as an empty
        // list.
        json kept = json::array();
        if (it->is_array()) {
            for (auto& g : *it) {
                if (!g.is_object()) continue;
                // A group without "origs" is kept as it is. When the key exists it always becomes
                // an array of strings: ["a", 5, "b"] turns into ["a", "b"], and a non-array into
                // [].
                if (auto o = g.find("origs"); o != g.end()) {
                    json origs = json::array();
                    if (o->is_array())
                        for (auto& id : *o)
                            if (id.is_string()) origs.push_back(std::move(id));
                    *o = std::move(origs);
                }
                kept.push_back(std::move(g));
            }
        }
        *it = std::move(kept);
    }
    // A value of another type is replaced by a string, so the key survives with the expected type.
    for (const char* key : {"last_scan", "last_analysis"})
        if (auto it = parsed.find(key); it != parsed.end() && !it->is_string()) *it = "";
    // The number test must come first, since get<double>() throws on a string. 0.8 and -1.0 stay;
    // 1.5 and "0.8" are erased.
    if (auto it = parsed.find("threshold");
        it != parsed.end() && !(it->is_number() && std::isfinite(it->get<double>()) && std::fabs(it->get<double>()) <= 1.0))
        parsed.erase(it);
    // A non-string compares unequal to both words, so it is erased too.
    if (auto it = parsed.find("export_mode"); it != parsed.end() && *it != "copy" && *it != "move") parsed.erase(it);
    return parsed;
}

}  // namespace ostrel::ws
