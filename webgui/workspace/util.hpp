#pragma once
// Small pure helpers of the workspace: text rules, file formats of the
// caches, and the lenient readers of the stored JSON files. Kept apart from
// Backend so tests and fuzz targets can drive them directly.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/fingerprint.hpp"
#include "webgui/shell/json.hpp"

namespace ostrel::ws {

namespace fs = std::filesystem;

// ---- text ----

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view text);

// `text` without leading and trailing white space: every character that
// Unicode counts as a space (tabs, line breaks, U+0085, U+00A0, U+3000 ...).
// Bytes that are not valid UTF-8 count as ordinary characters.
std::string trim_space(std::string_view text);

// The first `count` characters (code points) of `text`; a byte that is not
// valid UTF-8 counts as one character.
std::string first_chars(std::string_view text, size_t count);

// Percent-encodes one URL path component as UTF-8 bytes: only A-Z a-z 0-9
// and "-._~" stay, every other byte becomes %XX with upper-case hex.
std::string percent_encode(std::string_view component);

// The shortest decimal text that reads back as `x`, always with a decimal
// point ("12.0", "2.4") and in exponent form below 1e-4 or from 1e16 on
// ("9.999916667361106e-05"), the way Python writes a float.
std::string float_repr(double x);

// A folder path as given by the user: a leading "~" expanded to the home
// folder, then written without doubled or trailing separators and without
// "." components. Not made absolute; ".." and links are kept as they are.
std::string normal_folder_text(const std::string& path);

// "~" or "~/..." with the home folder put in; anything else unchanged.
std::string expand_home(const std::string& path);

// Lower-case hex MD5 of `text` (a naming key, not a security measure).
std::string md5_hex(std::string_view text);

// A project id: the first 12 hex digits of a random version-4 UUID.
std::string new_project_id();

// True when `id` can name a file inside a folder: not empty, not "." or
// "..", no separator or NUL. Guards every path built from a stored id.
bool plain_component(std::string_view id);

// True when `rel` names a place below a folder by its text alone: not
// empty, not absolute, no empty, "." or ".." component, no NUL.
bool plain_relative(std::string_view rel);

// The members of a JSON object by key, for many look-ups in a large one
// (an ordered object searches its members one by one). Valid while the
// object is not changed.
std::unordered_map<std::string_view, const json*> member_index(const json& object);

// ---- fingerprint cache files (NPY) ----

// NPY version 1.0 bytes of a float32 C-order 2-D array, header as numpy
// writes it (padded with blanks and a line break to a multiple of 64 bytes).
std::string npy_encode(const core::Fingerprint& array);

// Reads an NPY file (version 1.0 or 2.0) holding a little-endian float32,
// C-order array of shape (3, D), D >= 1. Anything else gives nothing.
std::optional<core::Fingerprint> npy_decode(std::string_view bytes);

// Name of the file in a project's fingerprint folder that names the frame
// descriptor version of the cache files beside it.
inline constexpr const char* FP_VERSION_FILE = "descriptor.txt";

// ---- JPEG ----

// Width and height from a JPEG's header, or nothing when it is not a JPEG.
std::optional<std::pair<int, int>> jpeg_size_bytes(std::string_view bytes);
std::optional<std::pair<int, int>> jpeg_size(const fs::path& file);

// ---- stored JSON files, read leniently ----

// The registry: an array of records (objects). Text that is not valid
// UTF-8 JSON, or whose top level is no array, gives an empty array;
// elements that are not objects are dropped.
json parse_projects_text(std::string_view text);

// A state file: its object, or nothing when the text is not valid UTF-8
// JSON or its top level is no object. The members the workspace reads are
// brought to their types: "meta" an object of objects, "groups" an array of
// objects each with an "origs" array of texts (when present), "last_scan"
// and "last_analysis" texts, "threshold" a number from -1 to 1, "export_mode"
// "copy" or "move"; what does not fit is dropped.
std::optional<json> parse_state_text(std::string_view text);

}  // namespace ostrel::ws
