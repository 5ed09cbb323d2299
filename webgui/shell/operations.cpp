/*
 * Turns a page call, given as an operation name and a JSON argument list, into a call on the
 * Backend under the right lock. call_operation finds the name's row in a table built once, takes
 * the mutex that the row's LockKind stands for and runs the row's lambda, which unpacks the
 * arguments by position. Calls of the Backend kind also settle the cancel flag and pick up saved
 * state before the lambda runs. Bad arguments, unknown names and exceptions thrown by the
 * operation leave as PageFault.
 */
#include "webgui/shell/operations.hpp"

#include "webgui/workspace/board_tools.hpp"
#include "webgui/workspace/clip_list.hpp"
#include "webgui/workspace/file_safety.hpp"
#include "webgui/workspace/take_rating.hpp"

#include <cmath>
#include <exception>
#include <mutex>
#include <optional>

namespace ostrel {

namespace {

// A missing argument reads as null, the same as one sent as null, so a short list, or args that is
// no array at all, needs no check in the table.
json arg(const json& args, size_t i) {
    if (args.is_array() && i < args.size()) return args[i];
    return nullptr;
}

// Whole numbers are accepted too and become decimal text, so 42 gives "42"; null, 4.5 or an object
// throws, with `what` naming the argument in the message.
std::string text_arg(const json& args, size_t i, const char* what) {
    json v = arg(args, i);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    throw PageFault(std::string("参数错误：") + what);
}

// Takes a JSON number or a string that is a number to its last character. Text such as "nan"
// passes here, so range checks belong to the caller.
double number_arg(const json& args, size_t i, const char* what) {
    json v = arg(args, i);
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        try {
            size_t used = 0;
            const std::string s = v.get<std::string>();
            double d = std::stod(s, &used);
            // stod stops at the first character it cannot use: "0.5x" gives 0.5 with used 3 of 4,
            // so it falls through to the fault below, as does text on which stod throws.
            if (used == s.size()) return d;
        } catch (const std::exception&) {
        }
    }
    throw PageFault(std::string("参数错误：") + what);
}

// A similarity threshold: a finite number on the similarity scale, -1 to 1
// ("nan", "inf" and numbers beyond the scale are refused, not stored).
double threshold_arg(const json& args, size_t i, const char* what, const char* label = "阈值") {
    const double t = number_arg(args, i, what);
    // The isfinite test is needed for NaN, which compares false with both bounds and would
    // otherwise pass. Both ends, -1 and 1, are allowed.
    if (!std::isfinite(t) || t < -1.0 || t > 1.0)
        throw PageFault(std::string("参数错误：") + label + "应是 -1 到 1 之间的数");
    return t;
}

// Anything but a string, a missing argument included, means "copy"; a string goes on unchecked, so
// an unknown mode is left to the receiver.
std::string mode_arg(const json& args, size_t i) {
    json v = arg(args, i);
    return v.is_string() ? v.get<std::string>() : std::string("copy");
}

using L = LockKind;

// Each row's lock is taken by call_operation before its lambda runs. The mutexes are not
// recursive, so an operation that locks backend_lock itself, as preview_clip does, must stay
// L::None. Values unpacked with plain arg may be null when they reach the Backend.
std::vector<PageOperation> build_table() {
    return {
        {"list_projects", L::Backend, [](Backend& b, const json&) { return b.list_projects(); }},
        {"pick_folder", L::None, [](Backend& b, const json&) { return b.pick_folder(); }},
        {"create_project", L::Backend,
         [](Backend& b, const json& a) { return b.create_project(arg(a, 0), arg(a, 1)); }},
        {"open_project", L::Backend,
         [](Backend& b, const json& a) { return b.open_project(text_arg(a, 0, "pid")); }},
        {"rename_project", L::Backend,
         [](Backend& b, const json& a) {
             return b.rename_project(text_arg(a, 0, "pid"), arg(a, 1));
         }},
        {"delete_project", L::Backend,
         [](Backend& b, const json& a) { return b.delete_project(text_arg(a, 0, "pid")); }},
        {"duplicate_project", L::Backend,
         [](Backend& b, const json& a) { return b.duplicate_project(text_arg(a, 0, "pid")); }},
        {"reveal_folder", L::Backend,
         [](Backend& b, const json& a) { return b.reveal_folder(text_arg(a, 0, "pid")); }},
        {"folder_projects", L::Backend, [](Backend& b, const json& a) { return b.folder_projects(arg(a, 0)); }},
        {"last_project", L::Backend, [](Backend& b, const json&) { return b.last_project(); }},
        {"leave_board", L::Backend, [](Backend& b, const json&) { return b.leave_board(); }},
        {"set_fullscreen", L::Fullscreen,
         [](Backend& b, const json& a) { return b.set_fullscreen(arg(a, 0)); }},
        {"save_state", L::Backend,
         [](Backend& b, const json& a) { return b.save_state(arg(a, 0), arg(a, 1), arg(a, 2), arg(a, 3)); }},
        {"current_payload", L::Backend, [](Backend& b, const json&) { return b.current_payload(); }},
        {"set_thumb_frame", L::Backend,
         [](Backend& b, const json& a) {
             return b.set_thumb_frame(text_arg(a, 0, "orig"), arg(a, 1));
         }},
        {"analyze", L::Backend, [](Backend& b, const json&) { return b.analyze(); }},
        {"recluster", L::Backend,
         [](Backend& b, const json& a) { return b.recluster(threshold_arg(a, 0, "threshold"), truthy(arg(a, 1))); }},
        {"regroup_preview", L::Backend,
         [](Backend& b, const json& a) { return b.regroup_preview(threshold_arg(a, 0, "threshold")); }},
        {"threshold_merges", L::Backend, [](Backend& b, const json&) { return b.threshold_merges(); }},
        {"scan", L::Backend,
         [](Backend& b, const json& a) { return b.scan(threshold_arg(a, 0, "threshold")); }},
        // The board to export is saved first: refused, like a save, when it
        // was loaded before another page changed the board.
        {"apply", L::Backend,
         [](Backend& b, const json& a) {
             // A stale board ends the call here with a normal result, not a PageFault, and apply
             // never runs. Arguments 3 and 4 serve this check alone; 0 to 2 go to apply.
             if (auto stale = b._stale_save(arg(a, 3), arg(a, 4))) return *stale;
             return b.apply(arg(a, 0), mode_arg(a, 1), truthy(arg(a, 2)));
         }},
        {"apply_full", L::Backend,
         [](Backend& b, const json& a) {
             if (auto stale = b._stale_save(arg(a, 3), arg(a, 4))) return *stale;
             return b.apply_full(arg(a, 0), mode_arg(a, 1), truthy(arg(a, 2)));
         }},
        {"save_clip_list", L::Backend,
         [](Backend& b, const json& a) { return save_clip_list(b, arg(a, 0), arg(a, 1), arg(a, 2)); }},
        {"split_group", L::Backend,
         [](Backend& b, const json& a) { return split_group(b, arg(a, 0), threshold_arg(a, 1, "threshold")); }},
        {"group_affinity", L::Backend,
         [](Backend& b, const json& a) { return group_affinity(b, arg(a, 0), arg(a, 1)); }},
        {"clip_similarity", L::Backend,
         [](Backend& b, const json& a) {
             return clip_similarity(b, text_arg(a, 0, "orig"), text_arg(a, 1, "orig"));
         }},
        {"duplicates", L::Backend,
         [](Backend& b, const json& a) { return duplicates(b, threshold_arg(a, 0, "near", "相似度")); }},
        {"suggest_picks", L::Backend, [](Backend& b, const json& a) { return suggest_picks(b, arg(a, 0)); }},
        {"rate_clips", L::Backend, [](Backend& b, const json& a) { return rate_clips(b, arg(a, 0)); }},
        {"open_output", L::Backend, [](Backend& b, const json&) { return b.open_output(); }},
        {"reveal", L::Backend,
         [](Backend& b, const json& a) { return b.reveal(text_arg(a, 0, "orig")); }},
        {"delete_files", L::Backend,
         [](Backend& b, const json& a) { return b.delete_files(arg(a, 0)); }},
        {"media_info", L::Backend,
         [](Backend& b, const json& a) { return b.media_info(text_arg(a, 0, "orig")); }},
        // Looks the clip up under the backend lock itself, then makes the
        // copy without holding it.
        {"preview_clip", L::None,
         [](Backend& b, const json& a) { return b.preview_clip(text_arg(a, 0, "orig")); }},
        {"requested_project", L::Backend, [](Backend& b, const json&) { return b.requested_project(); }},
        {"cancel", L::None, [](Backend& b, const json&) { return b.cancel(); }},
        {"auth_status", L::Account, [](Backend& b, const json&) { return b.auth_status(); }},
        {"auth_send_code", L::Account,
         [](Backend& b, const json& a) { return b.auth_send_code(arg(a, 0)); }},
        {"auth_login", L::Account,
         [](Backend& b, const json& a) { return b.auth_login(arg(a, 0), arg(a, 1)); }},
        {"auth_logout", L::Account, [](Backend& b, const json&) { return b.auth_logout(); }},
        {"auth_delete_account", L::Account,
         [](Backend& b, const json&) { return b.auth_delete_account(); }},
    };
}

// Gives the mutex inside `b`, or null for operations that run unlocked. Kinds have separate
// mutexes, so an account call does not wait for a long Backend call.
std::mutex* lock_for(Backend& b, LockKind kind) {
    switch (kind) {
        case L::Backend: return &b.backend_lock;
        case L::Account: return &b.account_lock;
        case L::Fullscreen: return &b.fullscreen_lock;
        case L::None: return nullptr;
    }
    // Reached only by a value outside the enum. The switch has no default, which lets compilers
    // warn when a new LockKind is not handled.
    return nullptr;
}

}  // namespace

// The static is built on the first call, safely even if several threads arrive together, and is
// const afterwards, so it is read without a lock.
const std::vector<PageOperation>& page_operations() {
    static const std::vector<PageOperation> table = build_table();
    return table;
}

json call_operation(Backend& backend, const std::string& name, const json& args) {
    for (const auto& op : page_operations()) {
        if (op.name != name) continue;
        // A cancel pressed while this call waits for its lock is meant for it.
        const unsigned cancels_before = backend.cancel_count.load();
        // Declared outside the if so that the lock lasts until the function returns or throws; for
        // L::None it stays empty and holds nothing.
        std::unique_lock<std::mutex> hold;
        if (std::mutex* m = lock_for(backend, op.lock)) hold = std::unique_lock<std::mutex>(*m);
        // Other kinds skip these steps: an L::None call can run beside a Backend call and must not
        // reset the cancel flag that call is using.
        if (op.lock == L::Backend) {
            // A call still queued when the application closes does not start.
            if (backend.closing) throw PageFault("程序正在关闭");
            // If the count was 4 before the wait and is 5 now, the call starts out cancelled; if
            // it is still 4, a request left over from an earlier call is cleared.
            backend.cancel_requested = backend.cancel_count.load() != cancels_before;
            // What another copy of the application saved meanwhile.
            try {
                // Must run under the lock and before the operation, so that it works on the newer
                // state. A failure here does not stop the call.
                backend._follow_state_file();
            } catch (const std::exception&) {
            }
        }
        try {
            return op.fn(backend, args);
        } catch (const PageFault&) {
            // PageFault is itself a std::exception, so this handler has to come first, or its
            // ready-made message would go through failure_text.
            throw;
        } catch (const std::exception& e) {
            // File-system failures in the user's words, not the library's.
            throw PageFault(ws::failure_text(e));
        } catch (...) {
            throw PageFault("未知错误");
        }
    }
    // No row matched, so no lock was taken and the Backend was not touched.
    throw PageFault("没有这个操作：" + name);
}

}  // namespace ostrel
