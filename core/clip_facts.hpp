#pragma once
// What a clip's file and the files beside it say about it: its picture size
// and length from one ffprobe run, and the prompt its generator left, either
// in the container's tags (comment, description, title, or a JSON object
// with a "prompt" inside one of them) or in a sidecar file of the same base
// name ("clip.txt", or "clip.json" with a "prompt" key).
//
// Tags and sidecar files are outside input: a prompt is taken only when it
// is valid UTF-8, loses its control characters (line breaks stay), and is
// cut to PROMPT_MAX_CHARS characters; sidecar files larger than
// SIDECAR_MAX_BYTES, or that are not plain files, are not read.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::core {

namespace fs = std::filesystem;

inline constexpr size_t PROMPT_MAX_CHARS = 4000;
inline constexpr size_t SIDECAR_MAX_BYTES = 64 * 1024;

// A prompt and where it was found: "tag:comment" (a container tag),
// "tag:comment:json" (the "prompt" of a JSON object in that tag),
// "file:clip.txt" or "file:clip.json" (a sidecar file's name).
struct FoundPrompt {
    std::string text;
    std::string from;
};

struct ClipFacts {
    bool probed = false;     // ffprobe ran and its answer could be read
    long long width = 0;     // as displayed (rotation applied); 0 unknown
    long long height = 0;
    double duration = 0;     // the container's length in seconds; 0 unknown
    long long bytes = 0;     // the file's size; 0 unknown
    std::optional<FoundPrompt> prompt;
};

// ---- reading an ffprobe answer (-show_format -show_streams, JSON) ----

// A number written as text (" 2.000000") or stored as a number.
std::optional<double> probe_number(const nlohmann::ordered_json& v);
// A whole number written as text ("-90") or stored as a number.
std::optional<long long> probe_whole(const nlohmann::ordered_json& v);
// The video stream a clip is shown by: the largest (width times height) of
// the streams that are not cover pictures, the first of equal ones; when
// there are only cover pictures, the largest of those. An empty object when
// there is no video stream.
const nlohmann::ordered_json& chosen_video_stream(const nlohmann::ordered_json& probe);
// Quarter turns of a stream: its "rotate" tag, or the rotation of its
// display matrix; the sign dropped.
long long stream_rotation(const nlohmann::ordered_json& stream);
// Width and height of a stream as shown: swapped for a quarter turn.
std::pair<long long, long long> shown_size(const nlohmann::ordered_json& stream);

// ---- prompts ----

// `text` as a prompt: nothing when it is not valid UTF-8, holds U+FFFD (bytes
// that were not text, replaced), or nothing is left.
// A leading byte order mark goes, line ends become "\n", tabs blanks, other
// control characters (and the invisible marks that reorder text) go; white
// space at both ends goes; at most PROMPT_MAX_CHARS characters are kept.
std::optional<std::string> clean_prompt(std::string_view text);

// The prompt of a JSON object's "prompt" key in `text`, if it is one.
std::optional<std::string> prompt_in_json(std::string_view text);

// The generator's prompt of `clip`, from its ffprobe answer (may be empty)
// and the files beside it, in this order: a JSON "prompt" in a tag; the
// sidecar "{base name}.json" (its "prompt"), then "{base name}.txt"; a plain
// tag: comment, description, title (a title that only repeats the file's
// name is none). Tag names are matched in any letter case.
std::optional<FoundPrompt> generator_prompt(const nlohmann::ordered_json& probe, const fs::path& clip);

// Runs `ffprobe` (its path) once on the clip and reads size, length and
// prompt. A run that fails or cannot be read leaves the facts unknown
// (`probed` false); the sidecar files are still read then. Stops the tool
// when `cancel` turns true.
ClipFacts read_clip_facts(const fs::path& clip, const std::string& ffprobe,
                          const std::atomic<bool>* cancel = nullptr);

// The same from the container header read in this process (media_probe),
// without a process start; through `ffprobe` only when the demuxing library
// cannot be loaded. `duration` is then what decides how many frames the
// one-per-second sampling gives (expected_frame_count).
ClipFacts read_clip_facts_here(const fs::path& clip, const std::string& ffprobe,
                               const std::atomic<bool>* cancel = nullptr);

// The picture size of the clip's video as shown (rotation applied), from
// its header read in this process; nothing when unknown.
std::optional<std::pair<long long, long long>> frame_size_here(const fs::path& clip,
                                                               const std::atomic<bool>* cancel = nullptr);

}  // namespace ostrel::core
