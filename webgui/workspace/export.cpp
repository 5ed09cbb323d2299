// Export of the board into the library folder: one folder per group, each
// clip renamed after its group and position, with the group's note, prompt
// and prompt sheet beside the clips. Incremental (`apply`, here) or a full
// rebuild of the library folder (`apply_full`, export_rebuild.cpp); the plan
// is made in export_plan.cpp, carried out and journalled in
// export_journal.cpp.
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
#include <map>
#include <optional>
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

namespace ostrel {

using namespace exporting;
using ws::failure_text;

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

    json copies;
    const json board = without_copies(only_picks ? picks_only(groups_arg, meta, only_new) : groups_arg, meta, copies);
    ExportPlan plan = plan_with_list(*this, board, only_new, source_override, false);
    plan_own_texts(*this, plan);
    if (cancel_requested) return error_record(ExportCancelled().what());
    if (auto problem = plan_problem(plan)) return error_record(*problem);
    if (auto problem = link_problem(*this, plan, mode, false)) return error_record(*problem);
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
    json done_record{{"ok", true}, {"output", plan.output.string()}, {"count", plan.actions.size()}};
    if (!copies.empty()) done_record["copies"] = std::move(copies);
    return done_record;
}

json Backend::apply(const json& groups_arg, const std::string& mode, bool only_picks) {
    if (source) export_mode = mode == "move" ? "move" : "copy";  // offered again next time
    return _do_export(groups_arg, true, mode, {}, only_picks);
}

}  // namespace ostrel
