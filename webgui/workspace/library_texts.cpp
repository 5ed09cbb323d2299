#include "webgui/workspace/library_texts.hpp"

#include <algorithm>

#include <set>
#include <system_error>

#include "core/clip_list.hpp"
#include "core/fileio.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/clip_list.hpp"
#include "webgui/workspace/export_steps.hpp"
#include "webgui/workspace/file_safety.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

namespace {

std::string text_of(const json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The stored board as the page sends it: each group with its clips' tags,
// prompts and picks from their records.
json stored_board(const Backend& b) {
    json board = json::array();
    for (const auto& g : b.groups) {
        json clips = json::array();
        if (g.is_object() && g.contains("origs") && g["origs"].is_array()) {
            for (const auto& o : g["origs"]) {
                if (!o.is_string()) continue;
                const std::string id = o.get<std::string>();
                json c{{"id", id}};
                if (auto rec = b.meta.find(id); rec != b.meta.end()) {
                    c["tag"] = text_of(*rec, "tag");
                    c["prompt"] = text_of(*rec, "prompt");
                    c["pick"] = truthy(rec->value("pick", json(false)));
                }
                clips.push_back(std::move(c));
            }
        }
        board.push_back(json{{"name", text_of(g, "name")}, {"note", text_of(g, "note")},
                             {"prompt", text_of(g, "prompt")}, {"clips", std::move(clips)}});
    }
    return board;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

void remove_unfinished_texts(const Backend& b) {
    if (!b.source) return;
    const fs::path lib = b._lib_dir();
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(lib, ec))) return;
    // ".NAME.tmp-XXXXXXXX" of one of the texts this system writes (a name
    // with "_2", "_3"... when it went beside a file of the user's).
    const auto own = [](const std::string& name) {
        if (!core::is_unfinished_write(name)) return false;
        const std::string text = name.substr(1, name.rfind(".tmp-") - 1);
        for (const std::string& base : {std::string(core::LIST_FILE), std::string(exporting::SHEET_FILE)}) {
            const std::string stem = base.substr(0, base.rfind('.')), ext = base.substr(base.rfind('.'));
            if (text == base) return true;
            if (text.size() > stem.size() + ext.size() + 1 && text.rfind(stem + "_", 0) == 0 &&
                text.ends_with(ext) &&
                std::all_of(text.begin() + long(stem.size() + 1), text.end() - long(ext.size()),
                            [](char c) { return c >= '0' && c <= '9'; }))
                return true;
        }
        return false;
    };
    std::vector<fs::path> folders{lib}, leftover;
    for (fs::directory_iterator it(lib, ec), end; !ec && it != end; it.increment(ec))
        if (fs::is_directory(it->symlink_status(ec))) folders.push_back(it->path());
    for (const auto& folder : folders)
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (own(it->path().filename().string()) && fs::is_regular_file(it->symlink_status(ec)))
                leftover.push_back(it->path());
    for (const auto& p : leftover) fs::remove(p, ec);
}

void refresh_library_texts(Backend& b) {
    if (!b.source) return;
    const fs::path lib = b._lib_dir();
    std::error_code ec;
    if (!fs::is_directory(lib, ec)) return;
    const json board = stored_board(b);
    const ExportPlan plan = b._plan_export(board, true, {}, false, true);

    // The list and the sheets of folders that are there, at the places the
    // export gives them: a file of the user's of the same name is kept and
    // the text goes beside it, as the export does.
    ExportPlan texts;
    texts.output = plan.output;
    texts.note_writes.emplace_back(lib / core::LIST_FILE, export_list_text(b, plan, board));
    for (const auto& [path, text] : plan.note_writes)
        if (path.filename() == exporting::SHEET_FILE && fs::is_directory(path.parent_path(), ec))
            texts.note_writes.emplace_back(path, text);
    exporting::plan_own_texts(b, texts);
    exporting::record_texts(b, texts);
    std::set<fs::path> written;
    for (const auto& [path, text] : texts.note_writes) {
        core::write_file_atomic(path, text);
        written.insert(path);
    }
    // A group whose exported clips with prompts all left: its sheet would
    // name files that are no longer there.
    const json ledger = exporting::text_ledger(b);
    for (const auto& folder : plan.folders) {
        const fs::path sheet = lib / folder / exporting::SHEET_FILE;
        if (written.count(sheet) == 0 && is_file(sheet) && exporting::own_text_file(b, ledger, sheet)) fs::remove(sheet, ec);
    }
}

}  // namespace ostrel
