#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/unique_fd.hpp"

extern char** environ;

namespace ostrel::core {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int err, const char* what) {
    throw std::system_error(err, std::generic_category(), what);
}

// A started child, leader of its own process group. Until it has been
// reaped, destroying this kills the group and reaps the child, so no
// exception path leaves a running or zombie process behind, nor a helper
// the child started.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            kill();
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    void kill() const {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);  // in case it could not be given its own group
    }
    // Reaps the child if it has ended; blocks when `block`. Returns whether
    // it has been reaped (the status is then in `status`).
    bool reap(bool block, int& status) {
        if (pid_ <= 0) return true;
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return true;
            }
            if (r == 0) return false;
            if (errno == EINTR) continue;
            throw_errno(errno, "waitpid");
        }
    }

private:
    pid_t pid_;
};

class SpawnActions {
public:
    SpawnActions() {
        if (int e = posix_spawn_file_actions_init(&fa_)) throw_errno(e, "posix_spawn_file_actions_init");
    }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
public:
    SpawnAttr() {
        if (int e = posix_spawnattr_init(&at_)) throw_errno(e, "posix_spawnattr_init");
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&at_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t* get() { return &at_; }

private:
    posix_spawnattr_t at_;
};

std::pair<UniqueFd, UniqueFd> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A descriptor that becomes readable when the child ends (Linux 5.3+), or
// nothing, in which case the loop below falls back to polling waitpid.
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#endif
    (void)pid;
    return UniqueFd();
}

// Room in a pipe for a few frames of streamed output, so the child can go
// on while the reader works on the last one (Linux caps it for unprivileged
// processes at /proc/sys/fs/pipe-max-size, 1 MiB by default).
constexpr int STREAM_PIPE_BYTES = 1 << 20;

using Sink = std::function<void(const char*, size_t)>;

// Reads what is available, at most about 1 MiB so that a child writing
// without pause still lets the caller look at its cancel flag; returns
// false at end of stream.
bool drain(int fd, const Sink& sink) {
    char buf[65536];
    for (int reads = 0; reads < 16; ++reads) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
            if (sink) sink(buf, static_cast<size_t>(r));
            continue;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;  // a read error ends the stream
    }
    return true;
}

// One more drain after the child has ended: true while there may be more.
bool drain_more(int fd, const Sink& sink, bool& open) {
    open = drain(fd, sink);
    if (!open) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Default signal dispositions, an empty mask and a process group of its
// own for a child, whatever this process has set for itself.
void child_attributes(SpawnAttr& attr) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attr.get(), &all);
    posix_spawnattr_setsigmask(attr.get(), &none);
    posix_spawnattr_setpgroup(attr.get(), 0);
    posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    return cargv;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "ServiceProcess: empty argument list");
    std::vector<char*> cargv = c_argv(argv);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw_errno(errno, "socketpair");
    UniqueFd in_r(sv[0]), in_w(sv[1]);
    auto [out_r, out_w] = make_pipe();
    ::fcntl(out_r.get(), F_SETPIPE_SZ, STREAM_PIPE_BYTES);  // best effort
    SpawnActions fa;
    posix_spawn_file_actions_adddup2(fa.get(), in_r.get(), 0);
    posix_spawn_file_actions_adddup2(fa.get(), out_w.get(), 1);
    posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
    SpawnAttr attr;
    child_attributes(attr);
    pid_t pid = -1;
    const int e = ::posix_spawn(&pid, cargv[0], fa.get(), attr.get(), cargv.data(), environ);
    if (e != 0) throw_errno(e, ("cannot start " + argv[0]).c_str());
    pid_ = pid;
    in_ = std::move(in_w);
    out_ = std::move(out_r);
}

bool ServiceProcess::send(const void* data, std::size_t size) const {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t w = ::send(in_.get(), p, size, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            size -= static_cast<std::size_t>(w);
        } else if (w < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

void ServiceProcess::stop() {
    in_.reset();
    out_.reset();
    if (pid_ > 0) {
        Child child(std::exchange(pid_, -1));  // killed and reaped as it goes
    }
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "run_process: empty argument list");

    std::vector<char*> cargv = c_argv(argv);

    // Every descriptor is close-on-exec, so concurrent spawns on other
    // threads never inherit our pipe ends (which would delay end of stream).
    UniqueFd out_r, out_w, err_r, err_w;
    const bool want_out = opts.capture_out || bool(opts.on_out);
    if (want_out) std::tie(out_r, out_w) = make_pipe();
    if (opts.on_out) ::fcntl(out_r.get(), F_SETPIPE_SZ, STREAM_PIPE_BYTES);  // best effort
    if (opts.capture_err) std::tie(err_r, err_w) = make_pipe();

    SpawnActions fa;
    posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    if (want_out)
        posix_spawn_file_actions_adddup2(fa.get(), out_w.get(), 1);
    else
        posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
    if (opts.capture_err)
        posix_spawn_file_actions_adddup2(fa.get(), err_w.get(), 2);
    else
        posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);

    // Its own process group, so stopping it also stops what it started.
    SpawnAttr attr;
    child_attributes(attr);

    pid_t pid = -1;
    int e = ::posix_spawnp(&pid, cargv[0], fa.get(), attr.get(), cargv.data(), environ);
    if (e != 0) throw_errno(e, ("cannot start " + argv[0]).c_str());
    Child child(pid);
    out_w.reset();
    err_w.reset();
    for (const UniqueFd* fd : {&out_r, &err_r})
        if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);

    UniqueFd pidfd = open_pidfd(pid);
    ProcessResult res;
    const Sink out_sink = opts.on_out ? opts.on_out : Sink([&res](const char* d, size_t n) { res.out.append(d, n); });
    const Sink err_sink = [&res](const char* d, size_t n) { res.err.append(d, n); };
    const auto start = Clock::now();
    auto last_heard = start;
    bool out_open = bool(out_r), err_open = bool(err_r);
    int status = 0;
    bool reaped = false;

    while (!reaped) {
        // How long to wait: until the deadline, a short tick when a cancel
        // flag must be watched or when there is no pidfd to wait on.
        int wait_ms = -1;
        if (opts.timeout) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                start + *opts.timeout - Clock::now());
            wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
        }
        auto cap = [&](int ms) { wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms); };
        if (opts.cancel) cap(50);
        if (opts.idle_timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                last_heard + *opts.idle_timeout - Clock::now());
            cap(static_cast<int>(std::max<long long>(0, left.count())));
        }
        if (!pidfd) cap(10);

        pollfd pfds[3];
        nfds_t nf = 0;
        int i_out = -1, i_err = -1, i_pid = -1;
        if (out_open) { i_out = static_cast<int>(nf); pfds[nf++] = {out_r.get(), POLLIN, 0}; }
        if (err_open) { i_err = static_cast<int>(nf); pfds[nf++] = {err_r.get(), POLLIN, 0}; }
        if (pidfd) { i_pid = static_cast<int>(nf); pfds[nf++] = {pidfd.get(), POLLIN, 0}; }

        int pr = ::poll(pfds, nf, wait_ms);
        if (pr < 0 && errno != EINTR) throw_errno(errno, "poll");
        if (pr > 0) {
            if (i_out >= 0 && pfds[i_out].revents) out_open = drain(out_r.get(), out_sink);
            if (i_err >= 0 && pfds[i_err].revents) err_open = drain(err_r.get(), err_sink);
            if ((i_out >= 0 && pfds[i_out].revents) || (i_err >= 0 && pfds[i_err].revents)) last_heard = Clock::now();
        }
        bool pid_ready = !pidfd || (pr > 0 && i_pid >= 0 && pfds[i_pid].revents);
        if (pid_ready && child.reap(false, status)) {
            // The child has ended: what it wrote is already in the pipes.
            // Take it without waiting for grandchildren that may hold them.
            while (out_open && drain_more(out_r.get(), out_sink, out_open)) {
            }
            while (err_open && drain_more(err_r.get(), err_sink, err_open)) {
            }
            reaped = true;
            break;
        }
        if (opts.cancel && opts.cancel->load()) {
            res.cancelled = true;
            break;
        }
        if ((opts.timeout && Clock::now() - start >= *opts.timeout) ||
            (opts.idle_timeout && Clock::now() - last_heard >= *opts.idle_timeout)) {
            res.timed_out = true;
            break;
        }
    }
    if (!reaped) {
        child.kill();
        child.reap(true, status);
    }
    if (WIFEXITED(status))
        res.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        res.exit_code = 128 + WTERMSIG(status);
    return res;
}

}  // namespace ostrel::core
