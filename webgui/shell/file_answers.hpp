#pragma once
// The answers of the local server that need no connection: static files of
// the served folder (folders, listings, whole files, byte ranges) and the
// small error and JSON answers. An answer is its head (status line and
// headers) and a body, held in memory or an open file the connection
// streams after the head.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"
#include "webgui/shell/json.hpp"
#include "webgui/shell/media_gate.hpp"

namespace ostrel::media {

struct Answer {
    std::string head;       // ends with the blank line
    std::string body;       // a small body held in memory
    core::UniqueFd file;    // or a file body, positioned at its first byte
    std::uint64_t length = 0;
};

// "HTTP/1.0 CODE REASON" and the identification and date headers.
std::string status_head(int code, std::string_view reason);
// Appends "NAME: VALUE" to a head that is still open.
void add_header(std::string& head, std::string_view name, std::string_view value);
// Adds one header to a finished answer (before its blank line).
void insert_header(Answer& a, std::string_view name, std::string_view value);

std::string json_text(const json& j);

Answer error_answer(int code, std::string_view reason, bool head_only);
Answer json_answer(int code, const json& value);
Answer fault_answer(int code, const std::string& message);

// What a GET or HEAD asks of the served folder; the values are the
// request's headers, as sent.
struct FileRequest {
    std::string_view target;
    std::optional<std::string_view> range;
    std::optional<std::string_view> if_modified_since;
    bool if_none_match = false;
    bool head_only = false;
};

// The static-file answer: folders (redirect, index file, listing), whole
// files with If-Modified-Since, and byte ranges. Only the served folder's
// own files: a path that leads out of it through a link is not found.
Answer file_answer(const std::filesystem::path& root, const FileRequest& req);

// The answer with a file the media gate let through: the same answers for
// that one file (no folders), with its type, never sniffed, and in a
// sandbox as a download when it is no clip or picture.
Answer served_file_answer(const ServedFile& file, const FileRequest& req);

}  // namespace ostrel::media
