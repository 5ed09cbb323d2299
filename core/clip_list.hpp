#pragma once
// The list of what went where: one row per clip with its group, its file in
// the library, its first file name, tag, pick, prompt, length, picture size
// how alike it is to the rest of its group and its technical quality among
// the takes of its group. Written as "素材清单.csv"
// (UTF-8 with a byte order mark, so spreadsheet programs read the Chinese)
// or as JSON (an array of objects keyed by the same column names).
//
// Cells are written as they are, quoted where CSV needs it: the list is
// data, and a file name or prompt must read back exactly. (Prefixing cells
// that begin with "=", "+", "-" or "@" against formula evaluation would
// change names and prompts that begin so.)
#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::core {

namespace fs = std::filesystem;

inline constexpr const char* LIST_FILE = "素材清单.csv";

struct ListRow {
    std::string folder;      // group folder in the library
    std::string group;       // group name as the user wrote it
    std::string file;        // file name in the library, "" when not there
    std::string orig;        // the clip's first file name
    std::string tag;
    bool pick = false;
    std::string prompt;
    std::optional<double> seconds;   // length
    long long width = 0, height = 0; // picture size, 0 unknown
    std::optional<double> sim_min;   // lowest similarity to the group's other clips
    std::optional<double> sim_mean;  // mean of them
    std::optional<double> quality;   // technical quality among the takes of its group, 0-1
};

// The column names, in order.
const std::vector<std::string>& list_columns();
// The number of columns of the lists written before the quality column.
inline constexpr size_t EARLIER_COLUMNS = 11;

// For each clip of `groups` (positions 0..n-1), the lowest and the mean of
// its similarities `sim(i, j)` to the other clips of its group, values that
// are not numbers left out; nothing for a clip alone in its group.
std::vector<std::optional<std::pair<double, double>>> within_group_similarity(
    const std::vector<std::vector<size_t>>& groups, size_t n, const std::function<double(size_t, size_t)>& sim);

// The rows as CSV text: byte order mark, header line, one line per row,
// lines ending in CR LF.
std::string list_csv(const std::vector<ListRow>& rows);
// The rows as a JSON array of objects.
nlohmann::ordered_json list_json(const std::vector<ListRow>& rows);
// "list.json" text: the array, indented one space.
std::string list_json_text(const std::vector<ListRow>& rows);

// True when `path` holds a list this system wrote (CSV with its header, or
// a JSON array of its rows): such a file may be replaced by a new list.
bool is_list_file(const fs::path& path);

// Writes `text` to `path`, replacing only a list this system wrote; any
// other file there is kept and the write refused with a message.
void write_list_file(const fs::path& path, const std::string& text);

}  // namespace ostrel::core
