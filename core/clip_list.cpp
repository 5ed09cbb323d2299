/*
 * Turns rows of clip facts into CSV or JSON text and guards the file that text is written to. Both
 * formats take their column names and order from list_columns, and round numbers through
 * number_text, so they agree on names and values. The same header text is used to recognise an
 * existing list, so writing and recognising must change together. write_list_file asks
 * is_list_file before it replaces anything. within_group_similarity stands apart and computes a
 * lowest and mean similarity for each clip.
 */
#include "core/clip_list.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "core/fileio.hpp"

namespace ostrel::core {

namespace {

using json = nlohmann::ordered_json;

const char* const BOM = "\xEF\xBB\xBF";

// A CSV cell: quoted when it holds a comma, a quotation mark or a line
// break, quotation marks doubled.
std::string cell(const std::string& text) {
    // A cell reading a"b comes out as "a""b", while plain text passes through unchanged.
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// `v` rounded to `decimals` places, as text without trailing zeros ("2.5", "12").
std::string number_text(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string s = buf;
    // Zeros are stripped only after a decimal point, so "100" printed with no decimals stays
    // whole. With two decimals, -0.001 goes from "-0.00" to "-0." to "-0", and ends as "0".
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    if (s == "-0") s = "0";
    return s;
}

// Going through the text form gives JSON the same rounded value that the CSV shows.
double rounded(double v, int decimals) { return std::stod(number_text(v, decimals)); }

std::string size_text(const ListRow& r) {
    if (r.width <= 0 || r.height <= 0) return "";
    return std::to_string(r.width) + " × " + std::to_string(r.height);
}

constexpr int SECONDS_DECIMALS = 2;
constexpr int SIMILARITY_DECIMALS = 4;
constexpr int QUALITY_DECIMALS = 2;

// The header of the first `count` columns.
std::string header_line(size_t count) {
    std::string line;
    for (size_t i = 0; i < count && i < list_columns().size(); ++i) {
        // Names are joined without quoting, so a column name must not hold a comma, quotation mark
        // or line break.
        if (!line.empty()) line += ',';
        line += list_columns()[i];
    }
    return line;
}

std::string header_line() { return header_line(list_columns().size()); }

}  // namespace

// The order is a contract: list_csv fills its cells by it, list_json and is_list_file index into
// it, and the first EARLIER_COLUMNS names must stay as they are for older lists to be recognised.
const std::vector<std::string>& list_columns() {
    static const std::vector<std::string> columns = {
        "组文件夹", "组名", "素材库文件名", "原文件名", "标注", "选中",
        "提示词", "时长(秒)", "分辨率", "组内最低相似度", "组内平均相似度", "画质"};
    return columns;
}

std::vector<std::optional<std::pair<double, double>>> within_group_similarity(
    const std::vector<std::vector<size_t>>& groups, size_t n, const std::function<double(size_t, size_t)>& sim) {
    std::vector<std::optional<std::pair<double, double>>> out(n);
    for (const auto& g : groups) {
        for (size_t a : g) {
            if (a >= n) continue;
            double low = std::numeric_limits<double>::infinity(), sum = 0;
            size_t count = 0;
            for (size_t b : g) {
                if (b == a || b >= n) continue;
                const double v = sim(a, b);
                // One NaN would turn the whole sum, and so the mean, into NaN.
                if (std::isnan(v)) continue;
                low = std::min(low, v);
                sum += v;
                ++count;
            }
            // Similarities of 0.9 and 0.7 give {0.7, 0.8}. With no usable value the entry stays
            // empty, so the starting infinity never gets out.
            if (count > 0) out[a] = std::pair{low, sum / static_cast<double>(count)};
        }
    }
    return out;
}

std::string list_csv(const std::vector<ListRow>& rows) {
    std::string out = BOM;
    out += header_line() + "\r\n";
    for (const auto& r : rows) {
        const std::string cells[] = {
            cell(r.folder), cell(r.group), cell(r.file), cell(r.orig), cell(r.tag), r.pick ? "是" : "否",
            cell(r.prompt), r.seconds ? number_text(*r.seconds, SECONDS_DECIMALS) : "", size_text(r),
            r.sim_min ? number_text(*r.sim_min, SIMILARITY_DECIMALS) : "",
            r.sim_mean ? number_text(*r.sim_mean, SIMILARITY_DECIMALS) : "",
            r.quality ? number_text(*r.quality, QUALITY_DECIMALS) : ""};
        for (size_t i = 0; i < std::size(cells); ++i) {
            if (i > 0) out += ',';
            out += cells[i];
        }
        out += "\r\n";
    }
    return out;
}

json list_json(const std::vector<ListRow>& rows) {
    const auto& col = list_columns();
    auto number = [](const std::optional<double>& v, int decimals) {
        // An unknown number is null here, where the CSV has an empty cell.
        return v ? json(rounded(*v, decimals)) : json(nullptr);
    };
    json out = json::array();
    for (const auto& r : rows) {
        json o = json::object();
        o[col[0]] = r.folder;
        o[col[1]] = r.group;
        o[col[2]] = r.file;
        o[col[3]] = r.orig;
        o[col[4]] = r.tag;
        o[col[5]] = r.pick;
        o[col[6]] = r.prompt;
        o[col[7]] = number(r.seconds, SECONDS_DECIMALS);
        o[col[8]] = size_text(r);
        o[col[9]] = number(r.sim_min, SIMILARITY_DECIMALS);
        o[col[10]] = number(r.sim_mean, SIMILARITY_DECIMALS);
        o[col[11]] = number(r.quality, QUALITY_DECIMALS);
        out.push_back(std::move(o));
    }
    return out;
}

std::string list_json_text(const std::vector<ListRow>& rows) {
    // With the replace handler, invalid UTF-8 in a name or prompt becomes U+FFFD instead of making
    // dump throw.
    return list_json(rows).dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool is_list_file(const fs::path& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is not accepted even when it points to a
    // list.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto text = read_file(path);
    if (!text) return false;
    // A list written before the quality column was added is one too.
    for (const size_t count : {list_columns().size(), EARLIER_COLUMNS})
        if (text->starts_with(std::string(BOM) + header_line(count) + "\r\n")) return true;
    // With exceptions off, text that is not JSON gives a discarded value, which fails the array
    // test below. An empty array passes, as list_json gives one for no rows.
    const json parsed = json::parse(*text, nullptr, false);
    if (!parsed.is_array()) return false;
    for (const auto& row : parsed)
        if (!row.is_object() || !row.contains(list_columns()[3])) return false;
    return true;
}

void write_list_file(const fs::path& path, const std::string& text) {
    struct stat st {};
    // A path where lstat finds nothing goes straight to the write.
    if (::lstat(path.c_str(), &st) == 0 && !is_list_file(path))
        throw std::runtime_error("已有同名文件，不会覆盖：" + path.string());
    write_file_atomic(path, text);
}

}  // namespace ostrel::core
