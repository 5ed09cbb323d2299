#pragma once
// Reading a clip's container header inside this process, with the demuxing
// library that ffmpeg and ffprobe are built on, loaded on first use. An
// ffprobe run costs a process start that is about as long as decoding a
// short clip at one frame per second; this costs a few milliseconds.
//
// The answer has the shape of `ffprobe -show_format -show_streams` (JSON),
// restricted to what the clip facts read: per stream "index",
// "codec_type", "width", "height", "disposition" {"attached_pic"}, "tags"
// and "side_data_list" [{"rotation"}]; "format" {"format_name",
// "duration", "tags"}.
//
// The clip is read as one regular file through its own descriptor: no
// demuxer may open another file or address (a playlist's entries), so no
// file can make the reading wait for ever or read a file elsewhere.
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"

namespace ostrel::core {

// Opens `path` for reading when it is a regular file (following links),
// without waiting on a pipe or a device; an empty descriptor otherwise.
UniqueFd open_regular_file(const std::filesystem::path& path);

// True when the library could be loaded (once per process).
bool media_probe_available();

// The header of `clip`, or nothing when the library is not there or the
// file cannot be opened as media. Stops reading when `cancel` turns true
// (nothing is given then).
std::optional<nlohmann::ordered_json> probe_media(const std::filesystem::path& clip,
                                                  const std::atomic<bool>* cancel = nullptr);

// The input options of an ffmpeg or ffprobe run on `clip`: the file protocol
// only, the demuxer its header was read with here (so that no demuxer that
// opens further files, a playlist's, can be taken), and the clip as a file
// address ("-protocol_whitelist file -f mov -i file:/…"). Without the
// library, the same without "-f". Throws RuntimeError instead: CLIP_CANNOT_OPEN
// (no file), CLIP_NOT_A_FILE (a folder, a pipe...), CLIP_NOT_VIDEO (its
// header cannot be read so).
std::vector<std::string> tool_input(const std::filesystem::path& clip, const std::atomic<bool>* cancel = nullptr);

}  // namespace ostrel::core
