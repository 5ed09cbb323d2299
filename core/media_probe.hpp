#pragma once
// Reading a clip's container header inside this process, with the demuxing
// library that ffmpeg and ffprobe are built on, loaded on first use. An
// ffprobe run costs a process start that is about as long as decoding a
// short clip at one frame per second; this costs a few milliseconds.
//
// The answer has the shape of `ffprobe -show_format -show_streams` (JSON),
// restricted to what the clip facts read: per stream "index",
// "codec_type", "width", "height", "disposition" {"attached_pic"}, "tags"
// and "side_data_list" [{"rotation"}]; "format" {"duration", "tags"}.
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

namespace ostrel::core {

// True when the library could be loaded (once per process).
bool media_probe_available();

// The header of `clip`, or nothing when the library is not there or the
// file cannot be opened as media. Stops reading when `cancel` turns true
// (nothing is given then).
std::optional<nlohmann::ordered_json> probe_media(const std::filesystem::path& clip,
                                                  const std::atomic<bool>* cancel = nullptr);

}  // namespace ostrel::core
