#pragma once
// Small file helpers shared by the engine and the application.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

namespace fs = std::filesystem;

// Whole file as bytes, or nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// Replaces `path` with `content` atomically: written to a temporary file in
// the same folder (created with `mode` before any byte is written), flushed,
// then renamed into place. Throws std::system_error on failure.
// `durable` false: not waited for on the disk (for a cache that is made
// again when lost); a crash still never leaves half a file under the name.
void write_file_atomic(const fs::path& path, std::string_view content, unsigned mode = 0644, bool durable = true);

// Whether `name` is the temporary name write_file_atomic gives a file it
// has not finished writing (".NAME.tmp-" and eight characters).
bool is_unfinished_write(const std::string& name);

// Flushes a file's bytes to the disk; failures are ignored.
void sync_file(const fs::path& path);

// Removes a folder tree (or a file), going on past entries that cannot be
// removed; links are removed, never followed.
void remove_tree(const fs::path& path);

// A path that does not exist yet: `path` itself, else "stem_2.ext", "stem_3.ext", ...
fs::path next_free_path(const fs::path& path);

}  // namespace ostrel::core
