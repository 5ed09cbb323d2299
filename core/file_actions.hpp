#pragma once
// Putting clips into group folders: a plan computed without touching the file
// system, and its execution by copying or moving.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fingerprint.hpp"
#include "grouping.hpp"

namespace ostrel::core {

namespace fs = std::filesystem;

struct FileAction {
    fs::path src;
    fs::path dst;
};

inline const std::string DEFAULT_GROUP_PREFIX = "组";

std::vector<FileAction> plan_actions(const std::vector<VideoInfo>& infos, const Partition& groups,
                                     const fs::path& output_dir,
                                     const std::string& prefix = DEFAULT_GROUP_PREFIX);

// The name a copy under way has in its destination's folder (followed by
// six random characters) until it is complete: what is found under it after
// a crash is an unfinished copy.
inline constexpr const char* PARTIAL_PREFIX = ".ostrel-part-";

// Moves a file to `dst`, never replacing an existing one: a rename, or
// across volumes a copy (keeping permission bits and times) and removal of
// the source. Throws std::filesystem::filesystem_error.
void move_new_file(const fs::path& src, const fs::path& dst);

// Flushes a folder's entries (names made, renamed or removed in it) to the
// disk; failures are ignored.
void sync_folder(const fs::path& folder);

// Called after each action is carried out: (1-based index, total, action).
using ActionProgress = std::function<void(int, int, const FileAction&)>;

// Carries out the actions in order with "copy" or "move". A copy appears
// under its destination's name only once it is complete and on the disk. Throws ValueError
// for another mode before touching anything, and refuses (ValueError, nothing
// touched) when a destination already exists or two actions share one.
// A failing action throws std::filesystem::filesystem_error; the actions
// before it stay carried out. `done`, when given, receives each action as it
// completes, so a caller can record what was moved before a failure.
void apply_actions(const std::vector<FileAction>& actions, const std::string& mode = "copy",
                   const ActionProgress& done = {});

}  // namespace ostrel::core
