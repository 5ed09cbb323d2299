#pragma once
// Helpers of the operations that move the user's files (export, trash, the
// recovery of either): failures in the user's words, free names, byte
// comparison, and the records an unfinished operation leaves in the project
// folder so that it can be finished or undone when the project is opened
// again.
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace ostrel::ws {

namespace fs = std::filesystem;

// A file operation that failed, with a message for the user that names
// what could not be done and why.
struct FileFailure : std::runtime_error {
    FileFailure(const std::string& message, std::error_code why) : std::runtime_error(message), code(why) {}
    std::error_code code;
};

// The state file was written by another copy of the application (another
// process on the same data folder) since this one read it: writing now
// would wipe that copy's changes.
struct StateConflict : std::runtime_error {
    StateConflict() : std::runtime_error("项目状态已被另一个 Ostrel 改过") {}
};

// A short reason for a failed file operation, in the user's words.
std::string reason_text(const std::error_code& ec);

// A failure as one readable line: the file concerned and the reason, never
// the library's raw "filesystem error: … [path] [path]" text.
std::string failure_text(const std::exception& e);

// Something (a file, a folder, a link, even a broken one) is at `p`.
bool occupied(const fs::path& p);

// Same size, then same bytes.
bool same_content(const fs::path& a, const fs::path& b);

// A free name at `place` for a file put back: `place` itself, else
// "stem_2.ext", "stem_3.ext"... cut to fit the name limit. `also_taken`
// counts as occupied, and with `on_disk` what is on the disk as well.
fs::path free_place(const fs::path& place, const std::set<fs::path>& also_taken = {}, bool on_disk = true);

// The longest file or folder name the file systems in use accept, in bytes.
inline constexpr size_t NAME_LIMIT = 255;

// `text` cut to at most `bytes` bytes, never inside a UTF-8 sequence.
std::string cut_to(const std::string& text, size_t bytes);

// "{head}{tail}" within the name limit: `head` is cut on a character
// boundary, `tail` always kept.
std::string fit_name(const std::string& head, const std::string& tail);

// Removes the empty folders of the tree at `dir`, `dir` itself included
// when it ends up empty; anything holding a file stays.
void prune_empty_folders(const fs::path& dir);

// Removes what a crash can leave in `folder` of files being written there:
// copies under way (core::PARTIAL_PREFIX) and unfinished atomic writes.
void remove_unfinished_files(const fs::path& folder);

// ---- records of unfinished operations, in the project folder ----

// The plan of an export under way, written before its first file moves.
inline constexpr const char* EXPORT_INTENT = "pending-export.json";
// Its steps as they are done, one line each.
inline constexpr const char* EXPORT_LOG = "pending-export.log";
// The state file as it was when a full rebuild began, put back if the
// rebuild is undone.
inline constexpr const char* EXPORT_BEFORE = "pending-export.state";
// The clips a move to the trash under way takes out of the project.
inline constexpr const char* TRASH_INTENT = "pending-trash.json";

// An append-only log of finished steps: each line is on the disk before
// `done` returns. Creates the file afresh.
class StepLog {
public:
    explicit StepLog(const fs::path& file);
    ~StepLog();
    StepLog(const StepLog&) = delete;
    StepLog& operator=(const StepLog&) = delete;
    // Throws std::system_error when the line cannot be written.
    void done(const std::string& line);

private:
    int fd_ = -1;
};

// The complete lines of a step log (a line cut short by a crash is left
// out); none when there is no log.
std::set<std::string> read_step_log(const fs::path& file);

}  // namespace ostrel::ws
