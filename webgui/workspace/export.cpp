// Export of the board into the library folder: one folder per group, each
// clip renamed after its group and position, with the group's note, prompt
// and prompt sheet beside the clips. Incremental (`apply`) or a full rebuild
// of the library folder (`apply_full`).
//
// No file is ever lost or overwritten:
// - a planned destination that already exists (an earlier export, or another
//   destination of the same plan) takes the next free name, "…_001_2.mp4";
// - names are cut to fit the file system's limit of 255 bytes per name (on a
//   character boundary, keeping the number and the suffix), and every planned
//   destination is checked before the first file is touched;
// - a full rebuild is all or nothing: the old library folder is set aside by
//   one rename within the source folder, the new tree is built beside it, the
//   files that are not board clips go back to their places (stale copies of
//   board clips to the trash), and the old folder is removed only once the
//   new tree and the state file are written. Any failure before that puts
//   every file back where it was; should even that fail, the set-aside
//   folder stays and the message names it;
// - every clip file an export has written is recorded, also when the export
//   fails halfway; when the records cannot be written, the moves are undone,
//   so records always name the file that is on disk;
// - a copy takes its final name only when complete; before the first file
//   moves the export writes its plan into the project folder, then each step
//   as it is done, and the state file last, so that an export cut short by a
//   crash or a power cut is finished or undone when the project is opened
//   again (recovery.cpp).
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/clip_list.hpp"
#include "core/discovery.hpp"
#include "core/file_actions.hpp"
#include "core/fileio.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/clip_list.hpp"
#include "webgui/workspace/file_safety.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

namespace {

using ws::failure_text;
using ws::fit_name;
using ws::free_place;
using ws::NAME_LIMIT;
using ws::occupied;
using ws::reason_text;
using ws::same_content;

const char* const NOTE_FILE = "备注.txt";
const char* const PROMPT_FILE = "提示词.txt";
const char* const SHEET_FILE = "素材提示词.txt";

// Decodes one UTF-8 code point at `i` (advancing it); invalid bytes count as
// themselves, so they are never taken for white space.
char32_t next_code_point(const std::string& s, size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<size_t>(len);
    return cp;
}

// White space as Unicode counts it (what Python's str.strip removes).
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_space(const std::string& s) {
    size_t begin = s.size(), end = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t at = i;
        if (!is_space(next_code_point(s, i))) {
            if (begin == s.size()) begin = at;
            end = i;
        }
    }
    return begin >= end ? std::string() : s.substr(begin, end - begin);
}

std::optional<std::string> text_member(const json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string order_text(int number) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%03d", number);
    return buf;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// `p` lies inside `dir`, judged on the path text alone.
bool is_inside(const fs::path& p, const fs::path& dir) {
    auto a = p.begin();
    for (auto b = dir.begin(); b != dir.end(); ++b, ++a) {
        if (b->empty()) continue;  // a trailing separator
        if (a == p.end() || *a != *b) return false;
    }
    return a != p.end();
}

// The longest whole path.
constexpr size_t PATH_LIMIT = 4095;

// A clip file's name: group name, "_" number, "_" tag, `dedup` ("" or
// "_k"), suffix. When too long the tag is cut first, then the group name.
std::string clip_file_name(const std::string& group, const std::string& num, const std::string& tag,
                           const std::string& dedup, const std::string& ext) {
    const std::string number = "_" + num;
    const std::string end = dedup + ext;
    const size_t fixed = number.size() + end.size();
    if (group.size() + fixed + (tag.empty() ? 0 : tag.size() + 1) <= NAME_LIMIT)
        return group + number + (tag.empty() ? "" : "_" + tag) + end;
    if (group.size() + fixed + 2 <= NAME_LIMIT) {
        const std::string cut = ws::cut_to(tag, NAME_LIMIT - group.size() - fixed - 1);
        return group + number + (cut.empty() ? "" : "_" + cut) + end;
    }
    return fit_name(group, number + end);
}

// A path whose every name fits, and which is not too long as a whole.
std::optional<std::string> path_problem(const fs::path& p) {
    if (p.native().size() > PATH_LIMIT) return "路径太长：" + p.filename().string();
    for (const auto& part : p)
        if (part.native().size() > NAME_LIMIT) return "文件名太长：" + part.string();
    return std::nullopt;
}

struct SheetEntry {
    std::string number;
    std::string file;
    std::string orig;
    std::string tag;
    std::string seconds;
    std::string prompt;
};

std::string sheet_text(const std::string& group_name, const std::vector<SheetEntry>& entries) {
    std::string s = "组名：" + group_name + "\n";
    s += "生成时间：" + local_second_stamp() + "\n";
    s += "提示词条数：" + std::to_string(entries.size()) + "\n";
    s += "\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        const SheetEntry& e = entries[i];
        if (i > 0) s += "\n";
        s += e.number + ". 导出文件：" + e.file + "\n";
        s += "    原文件：" + e.orig + "\n";
        s += "    标注：" + (e.tag.empty() ? std::string("无") : e.tag) + "\n";
        s += "    时长：" + e.seconds + " 秒\n";
        s += "    提示词：" + e.prompt + "\n";
    }
    return s;
}

std::string seconds_text(const json& record) {
    auto it = record.find("seconds");
    if (it == record.end() || it->is_null()) return "?";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Why the board could not be saved before an export.
std::string saving_failure(const std::exception& e) {
    if (dynamic_cast<const ws::FileFailure*>(&e) != nullptr) return e.what();
    return "无法保存项目：" + failure_text(e);
}

struct ExportCancelled : std::runtime_error {
    ExportCancelled() : std::runtime_error("已取消") {}
};

// The first problem of a planned destination, if any.
std::optional<std::string> plan_problem(const ExportPlan& plan) {
    for (const auto& a : plan.actions)
        if (auto p = path_problem(a.dst)) return p;
    for (const auto& [path, text] : plan.note_writes)
        if (auto p = path_problem(path)) return p;
    return std::nullopt;
}

// The records an export keeps in the project folder while it runs: its plan,
// written before the first file moves, and its steps as they are done. The
// next opening of the project finds them when the export was cut short (a
// crash, a power cut) and finishes or undoes it. They go once the files and
// the state file agree again; `keep` leaves them for the next opening to
// set right what this run could not.
//
// A full rebuild also keeps the state file as it was when it began (put back
// when the rebuild is undone), and writes down the digest of the final state
// file before writing it, so that the next opening can tell whether it was
// written.
class ExportJournal {
public:
    ExportJournal(const fs::path& proj, const json& intent, const std::optional<std::string>& state_before = {})
        : proj_(proj) {
        try {
            if (state_before) core::write_file_atomic(proj / ws::EXPORT_BEFORE, *state_before);
            core::write_file_atomic(proj / ws::EXPORT_INTENT, dump_file_json(intent));
            log_.emplace(proj / ws::EXPORT_LOG);
        } catch (...) {
            remove_all();
            throw;
        }
    }
    ~ExportJournal() {
        if (!keep_) remove_all();
    }
    ExportJournal(const ExportJournal&) = delete;
    ExportJournal& operator=(const ExportJournal&) = delete;
    void done(const std::string& step) { log_->done(step); }
    void keep() { keep_ = true; }

private:
    void remove_all() {
        log_.reset();
        std::error_code ec;
        // The plan last: while it is there, the rest may be needed.
        fs::remove(proj_ / ws::EXPORT_LOG, ec);
        fs::remove(proj_ / ws::EXPORT_BEFORE, ec);
        fs::remove(proj_ / ws::EXPORT_INTENT, ec);
        core::sync_folder(proj_);
    }

    fs::path proj_;
    std::optional<ws::StepLog> log_;
    bool keep_ = false;
};

// A path as the records of unfinished operations hold it: relative to the
// source folder, so that they stay right however the folder is named then.
std::string source_rel(const Backend& b, const fs::path& p) { return p.lexically_relative(*b.source).generic_string(); }

// What an export writes down before it starts: its kind and mode, the
// library folder, every file action with its clip, and where its text files go.
json export_intent(const Backend& b, const std::string& kind, const std::string& mode, const ExportPlan& plan) {
    json steps = json::array();
    for (size_t k = 0; k < plan.actions.size(); ++k)
        steps.push_back(json{{"orig", plan.relink[k].first},
                             {"src", source_rel(b, plan.actions[k].src)},
                             {"dst", source_rel(b, plan.actions[k].dst)}});
    json notes = json::array();
    for (const auto& [path, text] : plan.note_writes) notes.push_back(source_rel(b, path));
    json intent = json::object();
    intent["kind"] = kind;
    intent["mode"] = mode;
    intent["lib"] = source_rel(b, plan.output);
    intent["steps"] = std::move(steps);
    intent["notes"] = std::move(notes);
    return intent;
}

// Carries out the plan's file actions, then its text files; `done` counts
// the file actions carried out, each written down in `journal` as it is
// done. Cancels between files.
void run_plan(Backend& b, const ExportPlan& plan, const std::string& mode, size_t& done, ExportJournal& journal) {
    if (!plan.actions.empty()) b._progress("导出文件", 1, static_cast<int>(plan.actions.size()), plan.relink[0].first);
    core::apply_actions(plan.actions, mode, [&](int i, int n, const core::FileAction&) {
        done = static_cast<size_t>(i);
        journal.done("step " + std::to_string(i - 1));
        if (i < n) {
            if (b.cancel_requested) throw ExportCancelled();
            b._progress("导出文件", i + 1, n, plan.relink[static_cast<size_t>(i)].first);
        }
    });
    for (const auto& [path, text] : plan.note_writes) {
        fs::create_directories(path.parent_path());
        core::write_file_atomic(path, text);
    }
}

// The folders whose entries the plan changed, flushed to the disk before the
// state file names the files in them.
void sync_plan_folders(const ExportPlan& plan, const std::string& mode) {
    std::set<fs::path> folders;
    for (const auto& a : plan.actions) {
        folders.insert(a.dst.parent_path());
        if (mode == "move") folders.insert(a.src.parent_path());
    }
    for (const auto& f : folders) core::sync_folder(f);
}

// The records of relinks [from, to) follow their files: committed, no longer
// new, `rel` naming the file in the library folder.
void relink_records(Backend& b, const ExportPlan& plan, size_t from, size_t to) {
    for (size_t k = from; k < to && k < plan.relink.size(); ++k) {
        const auto& [orig, dst] = plan.relink[k];
        if (!b.meta.contains(orig)) continue;
        json& rec = b.meta[orig];
        rec["committed"] = true;
        rec["isNew"] = false;
        rec["rel"] = dst.lexically_relative(*b.source).generic_string();
    }
}

// Undoes the first `count` file actions, last first: moved files go back,
// copies are removed. Returns the actions whose file could not be moved back.
std::vector<size_t> undo_actions(const ExportPlan& plan, size_t count, const std::string& mode) {
    std::vector<size_t> stuck;
    for (size_t k = std::min(count, plan.actions.size()); k-- > 0;) {
        const auto& a = plan.actions[k];
        try {
            if (mode == "move")
                core::move_new_file(a.dst, a.src);
            else
                fs::remove(a.dst);
        } catch (const std::exception&) {
            if (mode == "move") stuck.push_back(k);  // a copy left behind loses nothing
        }
    }
    return stuck;
}

// The board as an export of picks only sees it: in a group that has picked
// clips the others are left out, except, in an incremental export, those
// already in the library (they stay there, so they stay listed).
json picks_only(const json& groups, const json& meta, bool keep_exported) {
    if (!groups.is_array()) return groups;
    json out = json::array();
    for (const auto& g : groups) {
        const json* clips = g.is_object() && g.contains("clips") && g["clips"].is_array() ? &g["clips"] : nullptr;
        auto rec_of = [&](const json& clip) -> const json* {
            const auto id = text_member(clip, "id");
            return id && meta.contains(*id) ? &meta[*id] : nullptr;
        };
        bool any = false;
        for (size_t i = 0; clips && i < clips->size() && !any; ++i)
            if (const json* rec = rec_of((*clips)[i])) any = truthy(rec->value("pick", json(false)));
        if (!any) {
            out.push_back(g);
            continue;
        }
        json kept = json::array();
        for (const auto& clip : *clips) {
            const json* rec = rec_of(clip);
            if (rec && (truthy(rec->value("pick", json(false))) ||
                        (keep_exported && truthy(rec->value("committed", json(false))))))
                kept.push_back(clip);
        }
        json copy = g;
        copy["clips"] = std::move(kept);
        out.push_back(std::move(copy));
    }
    return out;
}

// The plan with the list of what went where at the library's top.
ExportPlan plan_with_list(Backend& b, const json& groups, bool only_new,
                          const std::map<std::string, fs::path>& overrides, bool fresh_output) {
    ExportPlan plan = b._plan_export(groups, only_new, overrides, fresh_output);
    plan.note_writes.emplace_back(plan.output / core::LIST_FILE, export_list_text(b, plan, groups));
    return plan;
}

}  // namespace

ExportPlan Backend::_plan_export(const json& groups_arg, bool only_new,
                                 const std::map<std::string, fs::path>& source_override,
                                 bool fresh_output) {
    // A fresh output folder holds nothing yet; its overrides name files
    // that will be there (set aside) when the plan is carried out.
    auto taken_on_disk = [&](const fs::path& p) { return !fresh_output && occupied(p); };
    ExportPlan plan;
    plan.output = _lib_dir();
    std::set<std::string> taken_names;
    std::set<fs::path> planned;
    if (!groups_arg.is_array()) return plan;

    int position = 0;
    for (const auto& group : groups_arg) {
        ++position;
        // Group folder name: safe name, else the position; "_2", "_3"... when taken.
        std::string base = _safe_name(text_member(group, "name"));
        if (base.empty()) base = "组_" + std::to_string(position);
        std::string name = fit_name(base, "");
        for (int k = 2; taken_names.count(name) != 0; ++k) name = fit_name(base, "_" + std::to_string(k));
        taken_names.insert(name);
        plan.folders.push_back(name);
        const fs::path folder = plan.output / name;

        const std::string note = trim_space(text_member(group, "note").value_or(""));
        if (!note.empty()) plan.note_writes.emplace_back(folder / NOTE_FILE, note + "\n");
        const std::string gprompt = trim_space(text_member(group, "prompt").value_or(""));
        if (!gprompt.empty()) plan.note_writes.emplace_back(folder / PROMPT_FILE, gprompt + "\n");

        std::vector<SheetEntry> entries;
        int number = 0;
        const json* clips = group.is_object() && group.contains("clips") ? &group["clips"] : nullptr;
        if (clips != nullptr && clips->is_array()) {
            for (const auto& clip : *clips) {
                const auto id = text_member(clip, "id");
                if (!id || !meta.contains(*id)) continue;
                const json& record = meta[*id];
                const std::string num = order_text(++number);
                const std::string prompt = trim_space(text_member(clip, "prompt").value_or(""));
                const std::string tag = _safe_name(text_member(clip, "tag"));

                const std::string raw_tag = text_member(clip, "tag").value_or("");
                const bool pick = clip_pick(clip, record);
                if (only_new && truthy(record.value("committed", json(false)))) {
                    auto [in_folder, file] = library_place(record, *id);
                    plan.placed.push_back({*id, static_cast<size_t>(position - 1), std::move(file),
                                           std::move(in_folder), raw_tag, prompt, pick});
                    if (!prompt.empty()) {
                        std::string rel = record.contains("rel") && record["rel"].is_string()
                                              ? record["rel"].get<std::string>()
                                              : *id;
                        const size_t slash = rel.rfind('/');
                        if (slash != std::string::npos) rel = rel.substr(slash + 1);
                        entries.push_back({num, rel, *id, tag, seconds_text(record), prompt});
                    }
                    continue;
                }

                fs::path src;
                bool trusted = false;
                if (auto it = source_override.find(*id); it != source_override.end())
                    src = it->second, trusted = fresh_output;
                else
                    src = _path(*id);
                if (!trusted && !file_exists(src)) {
                    const fs::path first = _orig_path(*id);
                    if (!file_exists(first)) continue;
                    src = first;
                }

                const std::string ext = lower_ascii(core::file_suffix(src.filename().string()));
                fs::path dst = folder / clip_file_name(name, num, tag, "", ext);
                // Never over an existing file, nor onto another destination of this plan.
                for (int k = 2; taken_on_disk(dst) || planned.count(dst) != 0; ++k)
                    dst = folder / clip_file_name(name, num, tag, "_" + std::to_string(k), ext);
                planned.insert(dst);

                plan.actions.push_back({src, dst});
                plan.relink.emplace_back(*id, dst);
                plan.placed.push_back({*id, static_cast<size_t>(position - 1), dst.filename().string(), name,
                                       raw_tag, prompt, pick});
                if (!prompt.empty())
                    entries.push_back({num, dst.filename().string(), *id, tag, seconds_text(record), prompt});
            }
        }
        if (!entries.empty()) plan.note_writes.emplace_back(folder / SHEET_FILE, sheet_text(name, entries));
    }
    return plan;
}

json Backend::_do_export(const json& groups_arg, bool only_new, const std::string& mode_arg,
                         const std::map<std::string, fs::path>& source_override, bool only_picks) {
    if (!source) return error_record("没有打开项目");
    const std::string mode = mode_arg == "move" ? "move" : "copy";
    try {
        json saved = save_state(groups_arg);
        if (saved.is_object() && saved.contains("error")) return saved;
    } catch (const std::exception& e) {
        return error_record(saving_failure(e));
    }

    const json board = only_picks ? picks_only(groups_arg, meta, only_new) : groups_arg;
    ExportPlan plan = plan_with_list(*this, board, only_new, source_override, false);
    if (cancel_requested) return error_record(ExportCancelled().what());
    if (auto problem = plan_problem(plan)) return error_record(*problem);
    const json meta_before = meta;

    std::optional<ExportJournal> journal;
    try {
        journal.emplace(*proj, export_intent(*this, "apply", mode, plan));
    } catch (const std::exception& e) {
        return error_record("无法开始导出：" + failure_text(e));
    }
    size_t done = 0;
    std::optional<std::string> failure;
    try {
        run_plan(*this, plan, mode, done, *journal);
    } catch (const ExportCancelled& e) {
        failure = e.what();
    } catch (const std::exception& e) {
        failure = "导出失败：" + failure_text(e);
    }

    // Files already written stay where they are; their records say so.
    const size_t written = failure ? done : plan.relink.size();
    if (written > 0 || !failure) {
        relink_records(*this, plan, 0, written);
        try {
            sync_plan_folders(plan, mode);
            _persist();
        } catch (const std::exception& e) {
            // The records cannot be written: the files go back to where the
            // stored records say they are.
            meta = meta_before;
            const std::vector<size_t> stuck = undo_actions(plan, written, mode);
            std::string msg = failure_text(e);
            if (stuck.empty()) return error_record(msg + "，这次导出已撤回，文件都在原处。");
            // The stored records do not name these files: the next opening
            // of the project records them where they are.
            journal->keep();
            msg += "。以下视频已移到素材库，没能移回，项目记录也没能更新（下次打开项目时会更新）：";
            for (size_t k : stuck) {
                relink_records(*this, plan, k, k + 1);
                msg += "\n" + plan.relink[k].first + " → " + plan.actions[k].dst.string();
            }
            return error_record(msg);
        }
    }
    if (failure) return error_record(*failure);
    return json{{"ok", true}, {"output", plan.output.string()}, {"count", plan.actions.size()}};
}

json Backend::apply(const json& groups_arg, const std::string& mode, bool only_picks) {
    return _do_export(groups_arg, true, mode, {}, only_picks);
}

json Backend::apply_full(const json& board_arg, const std::string& mode_arg, bool only_picks) {
    if (!source) return error_record("没有打开项目");
    const std::string mode = mode_arg == "move" ? "move" : "copy";
    const fs::path lib = _lib_dir();
    std::error_code ec;
    if (occupied(lib) && !fs::is_directory(lib, ec))
        return error_record("素材库文件夹的位置被一个文件占用：" + lib.string());

    // Store the board first: a board the save refuses fails the call before
    // anything is set aside or removed.
    try {
        json saved = save_state(board_arg);
        if (saved.is_object() && saved.contains("error")) return saved;
    } catch (const std::exception& e) {
        return error_record(saving_failure(e));
    }
    const json groups_arg = only_picks ? picks_only(board_arg, meta, false) : board_arg;
    const json meta_before = meta;

    // The old library folder goes aside, beside it (same file system, so
    // setting aside is one rename), under a short fixed name that never
    // exceeds the name limit, whatever the library is called.
    const bool had_lib = fs::is_directory(lib, ec);
    struct Aside {
        fs::path path;
        bool in_use = false;  // holds the old library
        bool keep = false;    // holds files that must not be lost
        ~Aside() {
            if (in_use && !keep) core::remove_tree(path);
        }
    } aside;
    if (had_lib) {
        do aside.path = *source / (".ostrel_rebuild_" + ws::new_project_id().substr(0, 6));
        while (occupied(aside.path));
    }

    // Board clips: a file inside the library folder is exported from its
    // place in the set-aside folder; a file elsewhere from where it is.
    std::map<std::string, fs::path> overrides;
    std::set<fs::path> board_files;
    std::multimap<std::uintmax_t, fs::path> board_by_size;  // for finding stale copies
    if (groups_arg.is_array()) {
        for (const auto& group : groups_arg) {
            if (!group.is_object() || !group.contains("clips") || !group["clips"].is_array()) continue;
            for (const auto& clip : group["clips"]) {
                const auto id = text_member(clip, "id");
                if (!id || !meta.contains(*id) || overrides.count(*id) != 0) continue;
                const fs::path cur = _path(*id);
                if (!file_exists(cur)) continue;
                if (had_lib && is_inside(cur, lib)) {
                    overrides[*id] = aside.path / cur.lexically_relative(lib);
                    board_files.insert(cur.lexically_normal());
                } else {
                    overrides[*id] = cur;
                }
                const auto size = fs::file_size(cur, ec);
                if (!ec) board_by_size.emplace(size, cur);
            }
        }
    }

    // Everything else in the old library folder except the export's own
    // text files (written afresh from the board): a byte-identical copy of a
    // board clip's file is stale and goes to the trash, anything else goes
    // back to its place.
    std::vector<fs::path> kept, stale;  // relative to the library folder
    try {
        if (had_lib) {
            for (auto it = fs::recursive_directory_iterator(lib); it != fs::recursive_directory_iterator(); ++it) {
                const auto st = it->symlink_status();
                if (fs::is_directory(st)) continue;
                if (!fs::is_regular_file(st) && !fs::is_symlink(st)) continue;
                if (board_files.count(it->path().lexically_normal()) != 0) continue;
                const fs::path rel = it->path().lexically_relative(lib);
                const std::string fname = rel.filename().string();
                const auto depth = std::distance(rel.begin(), rel.end());
                const bool own_text = (depth == 2 && (fname == NOTE_FILE || fname == PROMPT_FILE || fname == SHEET_FILE)) ||
                                      (depth == 1 && fname == core::LIST_FILE);
                if (own_text) continue;
                bool is_stale = false;
                if (fs::is_regular_file(st)) {
                    const auto [from, to] = board_by_size.equal_range(fs::file_size(it->path(), ec));
                    for (auto c = from; !ec && c != to && !is_stale; ++c) {
                        _progress("检查旧文件", 1, 1, fname);
                        is_stale = same_content(it->path(), c->second);
                    }
                }
                (is_stale ? stale : kept).push_back(rel);
            }
        }
    } catch (const std::exception& e) {
        return error_record("无法读取素材库文件夹：" + failure_text(e));
    }

    // Every destination is decided and checked before the first file moves.
    ExportPlan plan = plan_with_list(*this, groups_arg, false, overrides, true);
    if (cancel_requested) return error_record(ExportCancelled().what());
    if (auto problem = plan_problem(plan)) return error_record(*problem);
    for (const auto& rel : kept)
        if (auto problem = path_problem(lib / rel)) return error_record(*problem);

    // Where each file that is not a board clip goes back: its old place, or
    // the next free name when the new tree takes that place.
    std::set<fs::path> taken;
    auto take = [&](const fs::path& p) {
        for (fs::path q = p; q != lib && q.has_relative_path() && is_inside(q, lib); q = q.parent_path())
            taken.insert(q);
    };
    for (const auto& act : plan.actions) take(act.dst);
    for (const auto& [path, text] : plan.note_writes) take(path);
    std::vector<std::pair<fs::path, fs::path>> put_plan;  // (set-aside place, place in the new tree)
    for (const auto& rel : kept) {
        const fs::path dest = free_place(lib / rel, taken, false);
        take(dest);
        put_plan.emplace_back(aside.path / rel, dest);
    }

    // The plan is written down before anything moves.
    std::optional<ExportJournal> journal;
    try {
        json intent = export_intent(*this, "apply_full", mode, plan);
        intent["aside"] = had_lib ? json(source_rel(*this, aside.path)) : json(nullptr);
        json puts = json::array();
        for (const auto& [from, dest] : put_plan) puts.push_back(json::array({source_rel(*this, from), source_rel(*this, dest)}));
        intent["put_back"] = std::move(puts);
        json old_copies = json::array();
        for (const auto& rel : stale) old_copies.push_back(source_rel(*this, aside.path / rel));
        intent["stale"] = std::move(old_copies);
        journal.emplace(*proj, intent, core::read_file(_state_path()).value_or(""));
    } catch (const std::exception& e) {
        return error_record("无法开始导出：" + failure_text(e));
    }

    bool renamed = false;
    size_t done = 0;
    std::vector<std::pair<fs::path, fs::path>> put_back;  // (set-aside place, place in the new tree)
    std::set<fs::path> put_places;
    // Undoes everything since the old folder went aside. What could not be
    // undone is named in `stuck`; clips whose file stays in the new tree in
    // `stuck_clips`.
    auto roll_back = [&](std::vector<std::string>& stuck, std::vector<size_t>& stuck_clips) {
        for (auto it = put_back.rbegin(); it != put_back.rend(); ++it) {
            try {
                core::move_new_file(it->second, it->first);
            } catch (const std::exception& e) {
                stuck.push_back(failure_text(e));
            }
        }
        if (mode == "move") stuck_clips = undo_actions(plan, done, mode);
        for (size_t k : stuck_clips)
            stuck.push_back(plan.relink[k].first + " → " + plan.actions[k].dst.string());
        if (!stuck.empty()) return;
        if (!had_lib || renamed) {
            core::remove_tree(lib);  // the new tree: copies and text files only
            if (occupied(lib)) {
                stuck.push_back("无法删除新建的素材库文件夹：" + lib.string());
                return;
            }
        }
        if (!renamed) return;
        if (::rename(aside.path.c_str(), lib.c_str()) != 0) {
            stuck.push_back("无法把素材库文件夹改回原名：" + reason_text(std::error_code(errno, std::generic_category())));
            return;
        }
        renamed = false;
        aside.in_use = false;
    };

    try {
        if (had_lib) {
            if (::renameat2(AT_FDCWD, lib.c_str(), AT_FDCWD, aside.path.c_str(), RENAME_NOREPLACE) != 0)
                throw fs::filesystem_error("rename", lib, aside.path, std::error_code(errno, std::generic_category()));
            renamed = true;
            aside.in_use = true;
            journal->done("renamed");
        }
        for (auto& [orig, rec] : meta.items()) {
            (void)orig;
            if (rec.is_object()) rec["committed"] = false;
        }
        run_plan(*this, plan, mode, done, *journal);
        // Put back what is not a board clip.
        for (size_t k = 0; k < put_plan.size(); ++k) {
            const auto& [from, dest] = put_plan[k];
            fs::create_directories(dest.parent_path());
            core::move_new_file(from, dest);
            put_back.emplace_back(from, dest);
            put_places.insert(dest);
            journal->done("put " + std::to_string(k));
        }
        relink_records(*this, plan, 0, plan.relink.size());
        // Records of clips off the board follow their files.
        for (const auto& [from, dest] : put_back) {
            const fs::path place = lib / from.lexically_relative(aside.path);
            if (dest == place) continue;
            for (auto& [orig, rec] : meta.items()) {
                if (!rec.is_object() || truthy(rec.value("committed", json(false)))) continue;
                if (_path(orig).lexically_normal() == place.lexically_normal())
                    rec["rel"] = dest.lexically_relative(*source).generic_string();
            }
        }
        sync_plan_folders(plan, mode);
        for (const auto& [from, dest] : put_back) core::sync_folder(dest.parent_path());
        core::sync_folder(*source);
        const std::string final_state = _state_text();
        journal->done("final " + ws::md5_hex(final_state));
        _write_state(final_state);
    } catch (const std::exception& e) {
        const std::string why = dynamic_cast<const ExportCancelled*>(&e) != nullptr
                                    ? std::string(e.what())
                                    : "导出失败：" + failure_text(e);
        std::vector<std::string> stuck;
        std::vector<size_t> stuck_clips;
        roll_back(stuck, stuck_clips);
        meta = meta_before;
        // A clip whose file could not go back is recorded where it is.
        for (size_t k : stuck_clips) relink_records(*this, plan, k, k + 1);
        bool recorded = false;
        if (!stuck_clips.empty()) {
            try {
                _persist();
                recorded = true;
            } catch (const std::exception&) {
            }
        }
        if (stuck.empty()) return error_record(why);
        // What could not be undone is undone at the next opening, unless the
        // state file already names every file where it is.
        if (!recorded) journal->keep();
        std::string msg = why + "\n素材库没能完全复原";
        if (renamed) {
            aside.keep = true;
            msg += "，原来的文件保留在：" + aside.path.string();
        }
        for (const auto& s : stuck) msg += "\n" + s;
        return error_record(msg);
    }

    // The new tree and the records are written: stale copies go to the
    // trash (one that cannot goes back into the tree), then the old folder.
    json trashed = json::array();
    for (const auto& rel : stale) {
        const fs::path from = aside.path / rel;
        try {
            _trash(from);
            trashed.push_back(rel.generic_string());
            continue;
        } catch (const std::exception&) {
        }
        try {
            const fs::path dest = free_place(lib / rel, put_places);
            fs::create_directories(dest.parent_path());
            core::move_new_file(from, dest);
            put_places.insert(dest);
            kept.push_back(rel);
            put_back.emplace_back(from, dest);
        } catch (const std::exception&) {
            aside.keep = true;
        }
    }

    // The old folder goes before the record of this export does.
    if (aside.in_use && !aside.keep) {
        core::remove_tree(aside.path);
        aside.in_use = false;
        core::sync_folder(*source);
    }

    json result{{"ok", true}, {"output", plan.output.string()}, {"count", plan.actions.size()}};
    json names = json::array();
    for (const auto& [from, dest] : put_back) names.push_back(dest.lexically_relative(lib).generic_string());
    result["kept"] = std::move(names);
    result["trashed"] = std::move(trashed);
    if (aside.keep) result["left_in"] = aside.path.string();
    return result;
}

}  // namespace ostrel
