#pragma once
// Which files of a folder are clips, and where the external tools are.
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::core {

namespace fs = std::filesystem;

inline const std::set<std::string> VIDEO_EXTS = {".3gp", ".avi", ".flv",  ".m2ts", ".m4v", ".mkv", ".mov",
                                                 ".mp4", ".mpeg", ".mpg", ".mts",  ".ts",  ".webm", ".wmv"};

// The suffix of a file name: from its last dot to the end, dots at the very
// start of the name not counting ("" when there is none). Case is kept.
std::string file_suffix(const std::string& name);

// Clips directly in `folder` (regular files or links to them, suffix in
// VIDEO_EXTS after lower-casing), sorted by name in byte order.
// Throws std::filesystem::filesystem_error when the folder cannot be read.
std::vector<fs::path> list_videos(const fs::path& folder);

// Entries directly in `folder` with a clip's suffix that are not taken as
// clips, in byte order, each with the reason (errors.hpp): a folder, a pipe
// or another special file, a link that leads nowhere or round in a loop.
// Nothing when the folder cannot be read.
std::vector<std::pair<fs::path, std::string>> unreadable_entries(const fs::path& folder);

// The resource folder: the folder of the running executable, links resolved.
// It holds "web" and an optional "bin" of bundled tools. In an installed tree
// the executable lives in PREFIX/bin and the resources in PREFIX/share/ostrel.
fs::path _bundle_dir();

// Locates "ffmpeg" or "ffprobe": bundled bin, PATH, /opt/homebrew/bin,
// /usr/local/bin. Throws RuntimeError with the tool-missing message.
std::string _find_binary(const std::string& name);
std::string _find_ffmpeg();

// The two-line message for a tool that cannot be found.
std::string tool_missing_message(const std::string& name);

}  // namespace ostrel::core
