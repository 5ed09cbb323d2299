// The journal of an export under way and the carrying out and undoing of
// its plan. Before the first file moves the export writes its plan into the
// project folder, then each step as it is done, and the state file last, so
// that an export cut short by a crash or a power cut is finished or undone
// when the project is opened again (recovery.cpp).
#include <set>
#include <string>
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

namespace ostrel::exporting {

ExportJournal::ExportJournal(const fs::path& proj, const json& intent, const std::optional<std::string>& state_before)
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

ExportJournal::~ExportJournal() {
    if (!keep_) remove_all();
}

void ExportJournal::remove_all() {
    log_.reset();
    std::error_code ec;
    // The plan last: while it is there, the rest may be needed.
    fs::remove(proj_ / ws::EXPORT_LOG, ec);
    fs::remove(proj_ / ws::EXPORT_BEFORE, ec);
    fs::remove(proj_ / ws::EXPORT_INTENT, ec);
    core::sync_folder(proj_);
}

std::string source_rel(const Backend& b, const fs::path& p) { return p.lexically_relative(*b.source).generic_string(); }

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
    record_texts(b, plan);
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

}  // namespace ostrel::exporting
