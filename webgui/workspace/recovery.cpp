// Operations on the user's files that were cut short (a crash, a power cut,
// the process killed) are finished or undone when the project is opened
// again, from what they wrote down in the project folder before touching a
// file. The files themselves say which steps were done: the records only
// name the steps; a step is taken for done when its file is at its
// destination, so a move renamed but not yet written down counts.
//
// - An incremental export keeps what it did: clips whose file reached the
//   library are recorded there, the others stay where they were, not
//   exported (the next export writes the groups' text files afresh).
// - A full rebuild that had not written its final state file is undone: the
//   files go back, the new tree goes, the old library folder takes its name
//   again and the state file is put back as the rebuild found it. One that
//   had written it is finished: stale copies to the trash, the set-aside
//   folder removed.
// - A move to the trash is finished: clips whose files are in the trash
//   leave the project, files still in place go to the trash.
//
// Each way is safe to run again should it be cut short itself; the records
// go only once it is done.
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/file_actions.hpp"
#include "core/fileio.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/clip_files.hpp"
#include "webgui/workspace/file_safety.hpp"
#include "webgui/workspace/library_texts.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

namespace {

using ws::occupied;

const char* const EXPORT_NOTICE = "上次导出没有完成，已经恢复：";
const char* const TRASH_NOTICE = "上次移到废纸篓没有完成，已经恢复：";

std::optional<json> read_record(const fs::path& file) {
    const auto text = core::read_file(file);
    if (!text) return std::nullopt;
    json j = json::parse(*text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j;
}

std::string text_of(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Step {
    std::string orig;
    fs::path src, dst;
};

std::vector<Step> steps_of(const json& intent, const fs::path& source) {
    std::vector<Step> out;
    for (const auto& s : intent.value("steps", json::array()))
        if (s.is_object()) out.push_back({text_of(s, "orig"), source / text_of(s, "src"), source / text_of(s, "dst")});
    return out;
}

// Whether a step's file is at its destination. A move across file systems
// cut between its copy and the removal of the source is completed here.
bool step_done(const Step& s, bool move) {
    if (!occupied(s.dst)) return false;
    if (!move || !occupied(s.src)) return true;
    if (!ws::same_content(s.src, s.dst)) return false;
    std::error_code ec;
    fs::remove(s.src, ec);
    return !ec;
}

void remove_file(const fs::path& p) {
    std::error_code ec;
    if (occupied(p) && !fs::remove(p, ec) && ec) throw fs::filesystem_error("remove", p, ec);
}

void move_back(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    core::move_new_file(from, to);
}

std::string count_text(size_t n) { return std::to_string(n) + " 个视频"; }

// An incremental export: the clips whose file reached the library are
// recorded there; the others were not exported.
std::string finish_apply(Backend& b, const std::vector<Step>& steps, bool move) {
    size_t done = 0, changed = 0;
    for (const Step& s : steps) {
        if (!step_done(s, move)) continue;
        ++done;
        if (!b.meta.contains(s.orig)) continue;
        json& rec = b.meta[s.orig];
        const std::string rel = s.dst.lexically_relative(*b.source).generic_string();
        if (rec.value("rel", json()) != rel || !truthy(rec.value("committed", json(false)))) ++changed;
        rec["committed"] = true;
        rec["isNew"] = false;
        rec["rel"] = rel;
    }
    for (const Step& s : steps) core::sync_folder(s.dst.parent_path());
    if (changed > 0) b._persist();
    // The text files are written after the clips: the next export writes them afresh.
    if (done == steps.size() && changed == 0) return "导出的文件和项目记录都已就绪。";
    if (done == steps.size()) return count_text(done) + "都已导出到素材库，项目记录已更新；再导出一次会补全各组的说明文字。";
    return "已导出的 " + count_text(done) + "已记入项目，另外 " + count_text(steps.size() - done) +
           "没有导出，还在原处；可以再导出一次。";
}

// A full rebuild that had not written its final state: everything goes back.
std::string undo_rebuild(Backend& b, const json& intent, const std::vector<Step>& steps, bool move) {
    const fs::path& source = *b.source;
    const fs::path lib = source / text_of(intent, "lib");
    const bool had_lib = intent.contains("aside") && intent["aside"].is_string();
    const fs::path aside = had_lib ? source / intent["aside"].get<std::string>() : fs::path();
    std::error_code ec;
    // The old library is set aside by one rename before any file moves: when
    // it is still in place, nothing was touched.
    const bool renamed = had_lib && fs::is_directory(aside, ec);
    if (had_lib && !renamed) return "素材库没有动过，视频都在原处；可以再导出一次。";

    const json puts = intent.value("put_back", json::array());
    for (auto it = puts.rbegin(); it != puts.rend(); ++it) {
        if (!it->is_array() || it->size() != 2) continue;
        const fs::path from = source / (*it)[0].get<std::string>(), to = source / (*it)[1].get<std::string>();
        if (occupied(to) && !occupied(from)) move_back(to, from);
    }
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (!occupied(it->dst)) continue;
        if (!move) {
            remove_file(it->dst);  // a copy made by the rebuild
        } else if (!occupied(it->src)) {
            move_back(it->dst, it->src);
        } else if (ws::same_content(it->src, it->dst)) {
            remove_file(it->dst);  // a move across file systems cut after its copy
        }
    }
    for (const auto& note : intent.value("notes", json::array()))
        if (note.is_string()) remove_file(source / note.get<std::string>());
    ws::prune_empty_folders(lib);
    if (renamed) {
        if (occupied(lib)) throw std::runtime_error("新建的素材库文件夹里还有别的文件：" + lib.string());
        if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, lib.c_str(), RENAME_NOREPLACE) != 0)
            throw fs::filesystem_error("rename", aside, lib, std::error_code(errno, std::generic_category()));
        core::sync_folder(source);
    }
    // The records as the rebuild found them.
    if (const auto before = core::read_file(*b.proj / ws::EXPORT_BEFORE); before && !before->empty()) {
        b._write_state(*before);
        b._load_state();
    }
    return "素材库已恢复成导出之前的样子，视频都在原处；可以再导出一次。";
}

// A full rebuild whose final state was written: what was left is tidied.
std::string finish_rebuild(Backend& b, const json& intent) {
    const fs::path& source = *b.source;
    if (!intent.contains("aside") || !intent["aside"].is_string()) return "新的素材库已经建好。";
    const fs::path lib = source / text_of(intent, "lib");
    const fs::path aside = source / intent["aside"].get<std::string>();
    std::error_code ec;
    if (!fs::is_directory(aside, ec)) return "新的素材库已经建好。";
    for (const auto& rel : intent.value("stale", json::array())) {
        if (!rel.is_string()) continue;
        const fs::path from = source / rel.get<std::string>();
        if (!occupied(from)) continue;
        try {
            _trash(from);
        } catch (const std::exception&) {
            move_back(from, ws::free_place(lib / from.lexically_relative(aside)));
        }
    }
    core::remove_tree(aside);
    core::sync_folder(source);
    if (occupied(aside)) return "新的素材库已经建好；原来的一些文件没能删除，留在：" + aside.string();
    return "新的素材库已经建好，清理了留下的临时文件夹。";
}

// Whether every place a record of an unfinished operation names lies inside
// the source folder (relative to it, and its folder there with links
// resolved): a record that leads elsewhere is not followed.
bool places_inside(const Backend& b, const json& j) {
    if (j.is_string()) return b._inside_source(*b.source / j.get<std::string>());
    if (j.is_array() || j.is_object()) {
        for (const auto& v : j)
            if (!places_inside(b, v)) return false;
    }
    return true;
}

bool export_intent_inside(const Backend& b, const json& intent) {
    for (const char* key : {"lib", "aside", "notes", "put_back", "stale"})
        if (intent.contains(key) && !places_inside(b, intent[key])) return false;
    for (const auto& s : intent.value("steps", json::array()))
        if (s.is_object() && (!places_inside(b, s.value("src", json(""))) || !places_inside(b, s.value("dst", json("")))))
            return false;
    return true;
}

const char* const LEADS_OUTSIDE = "上次未完成操作的记录指向源文件夹之外，已忽略，没有改动任何文件。";

std::string recover_export(Backend& b) {
    const fs::path file = *b.proj / ws::EXPORT_INTENT;
    const auto intent = read_record(file);
    std::error_code ec;
    if (!intent) {
        // Written last and removed first: without it there is nothing to do.
        fs::remove(*b.proj / ws::EXPORT_LOG, ec);
        fs::remove(*b.proj / ws::EXPORT_BEFORE, ec);
        return "";
    }
    if (!export_intent_inside(b, *intent)) {
        for (const char* f : {ws::EXPORT_LOG, ws::EXPORT_BEFORE, ws::EXPORT_INTENT}) fs::remove(*b.proj / f, ec);
        return LEADS_OUTSIDE;
    }
    try {
        const bool move = text_of(*intent, "mode") == "move";
        const std::vector<Step> steps = steps_of(*intent, *b.source);
        // Files being written when the export stopped, in every folder it wrote to.
        std::set<fs::path> folders;
        for (const Step& s : steps) folders.insert(s.dst.parent_path());
        for (const auto& note : intent->value("notes", json::array()))
            if (note.is_string()) folders.insert((*b.source / note.get<std::string>()).parent_path());
        for (const auto& f : folders) ws::remove_unfinished_files(f);
        std::string what;
        if (text_of(*intent, "kind") == "apply_full") {
            // The final state is written when its digest was written down
            // before it and the state file has that digest now.
            const std::string state = core::read_file(b._state_path()).value_or("");
            const bool written = ws::read_step_log(*b.proj / ws::EXPORT_LOG).count("final " + ws::md5_hex(state)) != 0;
            what = written ? finish_rebuild(b, *intent) : undo_rebuild(b, *intent, steps, move);
        } else {
            what = finish_apply(b, steps, move);
        }
        fs::remove(*b.proj / ws::EXPORT_LOG, ec);
        fs::remove(*b.proj / ws::EXPORT_BEFORE, ec);
        fs::remove(file, ec);
        core::sync_folder(*b.proj);
        return EXPORT_NOTICE + what;
    } catch (const std::exception& e) {
        return "上次导出没有完成，恢复时出错（" + ws::failure_text(e) +
               "）。下次打开这个项目时会再试一次；在那之前请不要移动源文件夹和素材库里的文件。";
    }
}

std::string recover_trash(Backend& b) {
    const fs::path file = *b.proj / ws::TRASH_INTENT;
    const auto intent = read_record(file);
    if (!intent) return "";
    if (!places_inside(b, intent->value("places", json::object()))) {
        std::error_code ec;
        fs::remove(file, ec);
        return LEADS_OUTSIDE;
    }
    try {
        // Every file written down goes to the trash, whether the stored
        // project still names its clip or no longer does.
        std::vector<std::string> gone;
        const json listed = intent->value("places", json::object());
        for (const auto& [orig, places] : listed.items()) {
            if (!places.is_array()) continue;
            for (const auto& rel : places) {
                if (!rel.is_string()) continue;
                const fs::path p = *b.source / rel.get<std::string>();
                if (occupied(p)) _trash(p);
            }
            if (b.meta.contains(orig)) gone.push_back(orig);
        }
        if (!gone.empty()) {
            drop_clips(b, gone);
            drop_empty_groups(b.groups);
            b._persist();
        }
        std::error_code ec;
        fs::remove(file, ec);
        core::sync_folder(*b.proj);
        if (gone.empty()) return TRASH_NOTICE + std::string("选中的视频都已移到废纸篓。");
        return TRASH_NOTICE + count_text(gone.size()) + "已移到废纸篓，并从项目中移除。";
    } catch (const std::exception& e) {
        return "上次移到废纸篓没有完成，恢复时出错（" + ws::failure_text(e) + "）。下次打开这个项目时会再试一次。";
    }
}

}  // namespace

std::string Backend::_recover_pending() {
    if (!proj || !source) return "";
    // Files being written into the project folder when the process stopped.
    for (const fs::path& f : {*proj, *proj / "sprites", *proj / "fp"}) ws::remove_unfinished_files(f);
    // The library's list and sheets a refresh after the trash was writing.
    remove_unfinished_texts(*this);
    std::string notice;
    for (const std::string& part : {recover_export(*this), recover_trash(*this)}) {
        if (part.empty()) continue;
        if (!notice.empty()) notice += "\n";
        notice += part;
    }
    return notice;
}

}  // namespace ostrel
