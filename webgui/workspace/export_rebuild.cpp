// The full rebuild of the library folder (`apply_full`), all or nothing:
// the old library folder is set aside by one rename within the source
// folder, the new tree is built beside it, the files that are not board
// clips go back to their places (stale copies of board clips to the trash),
// and the old folder is removed only once the new tree and the state file
// are written. Any failure before that puts every file back where it was;
// should even that fail, the set-aside folder stays and the message names it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/clip_list.hpp"
#include "core/discovery.hpp"
#include "core/file_actions.hpp"
#include "core/fileio.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/clip_list.hpp"
#include "webgui/workspace/export_steps.hpp"
#include "webgui/workspace/file_safety.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

using namespace exporting;
using ws::failure_text;
using ws::fit_name;
using ws::free_place;
using ws::NAME_LIMIT;
using ws::occupied;
using ws::reason_text;
using ws::same_content;

json Backend::apply_full(const json& board_arg, const std::string& mode_arg, bool only_picks) {
    if (!source) return error_record("没有打开项目");
    const std::string mode = mode_arg == "move" ? "move" : "copy";
    export_mode = mode;  // offered again next time
    const fs::path lib = _lib_dir();
    std::error_code ec;
    if (occupied(lib) && !fs::is_directory(lib, ec))
        return error_record("素材库文件夹的位置被一个文件占用：" + lib.string());
    if (occupied(lib))
        if (auto problem = library_link_problem(*this, lib)) return error_record(*problem);

    // Store the board first: a board the save refuses fails the call before
    // anything is set aside or removed.
    try {
        json saved = save_state(board_arg);
        if (saved.is_object() && saved.contains("error")) return saved;
    } catch (const std::exception& e) {
        return error_record(saving_failure(e));
    }
    json copies;
    const json groups_arg = without_copies(only_picks ? picks_only(board_arg, meta, false) : board_arg, meta, copies);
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
                // Never a move out of a folder that lies elsewhere.
                if (mode == "move" && !_inside_source(cur))
                    return error_record("“" + *id + "”的文件所在的文件夹在源文件夹之外（" +
                                        cur.parent_path().string() + "），移动导出已取消，没有改动任何文件。");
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
    const json ledger = text_ledger(*this);
    try {
        if (had_lib) {
            for (auto it = fs::recursive_directory_iterator(lib); it != fs::recursive_directory_iterator(); ++it) {
                const auto st = it->symlink_status();
                if (fs::is_directory(st)) continue;
                if (!fs::is_regular_file(st) && !fs::is_symlink(st)) continue;
                if (board_files.count(it->path().lexically_normal()) != 0) continue;
                const fs::path rel = it->path().lexically_relative(lib);
                const std::string fname = rel.filename().string();
                // The export's own texts are written afresh; the user's stay.
                const bool own_text = own_text_file(*this, ledger, it->path());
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
    {
        // The user's files keep their places; the export's texts go beside them.
        std::set<fs::path> users;
        for (const auto& rel : kept) users.insert(lib / rel);
        place_texts(plan, [&](const fs::path& p) { return users.count(p) != 0; });
    }
    if (cancel_requested) return error_record(ExportCancelled().what());
    if (auto problem = plan_problem(plan)) return error_record(*problem);
    if (auto problem = link_problem(*this, plan, mode, true)) return error_record(*problem);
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
    if (!copies.empty()) result["copies"] = std::move(copies);
    return result;
}

}  // namespace ostrel