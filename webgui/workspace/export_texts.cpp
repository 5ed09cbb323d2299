// The export's own text files: the groups' notes, prompts and prompt sheets
// and the list of what went where. They are written afresh by every export,
// but a file of the same name that the export did not write (the user's
// own note, say) is never replaced: the export's text goes beside it under
// the next free name ("备注_2.txt").
//
// Which files are the export's own is known from the digests of the texts
// it wrote, kept in the project folder (recorded before each text is
// written, so that a write cut short still counts as its own), and for the
// prompt sheet and the list also from their form.
#include <functional>
#include <set>
#include <string>

#include "core/clip_list.hpp"
#include "core/fileio.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/export_steps.hpp"
#include "webgui/workspace/file_safety.hpp"
#include "webgui/workspace/util.hpp"

#include <sys/stat.h>

namespace ostrel::exporting {

namespace {

constexpr const char* LEDGER_FILE = "export_texts.json";
constexpr size_t DIGESTS_KEPT = 4;               // the last texts written at each place
constexpr std::uintmax_t TEXT_MAX = 16u << 20;   // larger files are no text of the export

fs::path ledger_path(const Backend& b) { return *b.proj / LEDGER_FILE; }

json read_ledger(const Backend& b) {
    const auto text = core::read_file(ledger_path(b));
    if (!text) return json::object();
    try {
        json j = read_json(*text, 8);
        if (j.is_object() && j.contains("files") && j["files"].is_object()) return std::move(j["files"]);
    } catch (const JsonReadError&) {
    }
    return json::object();
}

// A prompt sheet as the export writes it: its first three lines.
bool sheet_form(const std::string& text) {
    const size_t one = text.find('\n');
    if (one == std::string::npos || text.rfind("组名：", 0) != 0) return false;
    const size_t two = text.find('\n', one + 1);
    return two != std::string::npos && text.compare(one + 1, std::string("生成时间：").size(), "生成时间：") == 0 &&
           text.compare(two + 1, std::string("提示词条数：").size(), "提示词条数：") == 0;
}

}  // namespace

bool own_text_file(const Backend& b, const json& ledger, const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > TEXT_MAX)
        return false;
    const std::string name = file.filename().string();
    if (name == core::LIST_FILE && core::is_list_file(file)) return true;
    const auto text = core::read_file(file);
    if (!text) return false;
    if (name == SHEET_FILE && sheet_form(*text)) return true;
    const auto it = ledger.find(source_rel(b, file));
    if (it == ledger.end() || !it->is_array()) return false;
    const std::string digest = ws::md5_hex(*text);
    for (const auto& d : *it)
        if (d.is_string() && d.get_ref<const std::string&>() == digest) return true;
    return false;
}

void place_texts(ExportPlan& plan, const std::function<bool(const fs::path&)>& users) {
    std::set<fs::path> planned;
    for (const auto& [path, text] : plan.note_writes) planned.insert(path);
    for (auto& [path, text] : plan.note_writes) {
        if (!users(path)) continue;
        planned.erase(path);
        const std::string stem = path.stem().string(), ext = path.extension().string();
        fs::path at;
        for (int k = 2;; ++k) {
            std::string tail = "_";  // (built step by step: GCC 12 warns falsely on "_" + string)
            tail += std::to_string(k);
            tail += ext;
            at = path.parent_path() / ws::fit_name(stem, tail);
            if (!users(at) && planned.count(at) == 0) break;
        }
        path = at;
        planned.insert(path);
    }
}

void plan_own_texts(const Backend& b, ExportPlan& plan) {
    const json ledger = read_ledger(b);
    place_texts(plan, [&](const fs::path& p) { return ws::occupied(p) && !own_text_file(b, ledger, p); });
}

json text_ledger(const Backend& b) { return read_ledger(b); }

void record_texts(const Backend& b, const ExportPlan& plan) {
    if (plan.note_writes.empty()) return;
    json files = read_ledger(b);
    for (const auto& [path, text] : plan.note_writes) {
        const std::string rel = source_rel(b, path);
        json digests = files.contains(rel) && files[rel].is_array() ? files[rel] : json::array();
        const std::string digest = ws::md5_hex(text);
        json kept = json::array();
        for (const auto& d : digests)
            if (d.is_string() && d.get_ref<const std::string&>() != digest) kept.push_back(d);
        kept.push_back(digest);
        while (kept.size() > DIGESTS_KEPT) kept.erase(kept.begin());
        files[rel] = std::move(kept);
    }
    core::write_file_atomic(ledger_path(b), dump_file_json(json{{"files", std::move(files)}}));
}

}  // namespace ostrel::exporting
