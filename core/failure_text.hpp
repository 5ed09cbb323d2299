#pragma once
// Failures of file operations in the user's words: the file concerned and a
// short reason, never the library's raw "filesystem error: … [path]" text.
#include <exception>
#include <string>
#include <system_error>

namespace ostrel::core {

// A short reason for a failed file operation.
std::string reason_text(const std::error_code& ec);

// A failure as one readable line: "file：reason" (or "a → b：reason").
std::string failure_text(const std::exception& e);

}  // namespace ostrel::core
