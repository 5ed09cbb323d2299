#pragma once
// Child processes run with an argument vector (never through a shell),
// waited for, with both output streams captured.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

struct ProcessResult {
    int exit_code = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    bool timed_out = false;
    bool cancelled = false;
};

struct ProcessOptions {
    bool capture_out = true;  // otherwise discarded
    bool capture_err = true;  // otherwise discarded
    std::optional<std::chrono::milliseconds> timeout;  // kill after this long
    const std::atomic<bool>* cancel = nullptr;         // kill when it turns true
    // Standard output as it arrives, instead of collecting it in `out`. The
    // child waits while this runs (its pipe fills), so a slow reader holds
    // it back rather than letting output pile up. An exception thrown here
    // stops the child and passes to the caller.
    std::function<void(const char* data, std::size_t size)> on_out;
};

// Runs argv[0] (a path, or a name looked up on PATH) and waits for it.
// Throws std::system_error when the process cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

}  // namespace ostrel::core
