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

#include "core/unique_fd.hpp"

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
    // Kill when neither captured stream has brought anything for this long
    // (a child that stalls, whatever its whole run may take).
    std::optional<std::chrono::milliseconds> idle_timeout;
    const std::atomic<bool>* cancel = nullptr;         // kill when it turns true
    // Standard output as it arrives, instead of collecting it in `out`. The
    // child waits while this runs (its pipe fills), so a slow reader holds
    // it back rather than letting output pile up. An exception thrown here
    // stops the child and passes to the caller.
    std::function<void(const char* data, std::size_t size)> on_out;
};

// A child that stays up and is spoken to through its standard input and
// output; its standard error goes nowhere. Its input is a socket, so that
// a write to a child that has gone fails rather than raising SIGPIPE. It
// has its own process group, and going (or stop()) kills the group and
// reaps the child.
class ServiceProcess {
public:
    // Throws std::system_error when the program cannot be started.
    explicit ServiceProcess(const std::vector<std::string>& argv);
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess() { stop(); }
    // Writes all of `data` to its input; false when it has gone.
    bool send(const void* data, std::size_t size) const;
    int from_child() const { return out_.get(); }  // its standard output
    void stop();

private:
    int pid_ = -1;
    UniqueFd in_, out_;
};

// Runs argv[0] (a path, or a name looked up on PATH) and waits for it.
// Throws std::system_error when the process cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

}  // namespace ostrel::core
