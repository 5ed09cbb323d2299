// The single-instance socket on Linux: a Unix stream socket in an owner-only
// folder, guarded by a lock file so that exactly one instance owns it. Both
// ends check with SO_PEERCRED that the other runs as the same user.
#include "webgui/shell/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "core/unique_fd.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel::instance {

namespace {

using core::UniqueFd;

constexpr std::size_t MAX_MESSAGE = 16 * 1024;  // one line, a path and a little more
// Applies to each single recv or send, in seconds, so a silent peer cannot block either side
// forever.
constexpr int IO_TIMEOUT_S = 5;

// Reads errno when called, so it has to run before another system call overwrites the failure
// being reported.
std::string errno_text() { return std::generic_category().message(errno); }

fs::path socket_folder() {
    // Only an absolute value counts; an unset, empty or relative one falls through to the
    // temporary area.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime) / "ostrel";
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    // The user id in the name keeps users of a shared temporary area in separate folders.
    return tmp / ("ostrel-" + std::to_string(geteuid()));
}

// True when `dir` is a real folder of this user that nobody else may enter.
bool owner_only_folder(const fs::path& dir) {
    // lstat does not follow a symbolic link, so a link to a proper folder is still rejected by
    // S_ISDIR below.
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return false;
    // The mask 077 covers the group and other bits: mode 0700 leaves 0 and passes, 0750 leaves 050
    // and fails.
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Creates the socket folder when missing; refuses one that another user
// could reach.
void ensure_socket_folder(const fs::path& dir) {
    // EEXIST is accepted for whatever already has this name; the check that follows decides
    // whether it is usable.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("无法创建 " + dir.string() + "：" + errno_text());
    if (!owner_only_folder(dir))
        throw std::runtime_error(dir.string() + " 不是只属于当前用户的文件夹");
}

sockaddr_un socket_address(const fs::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = socket.string();
    // sun_path must also hold the closing NUL, so on Linux, where it has 108 bytes, the longest
    // accepted path is 107 bytes.
    if (text.size() >= sizeof(addr.sun_path))
        throw std::runtime_error("套接字路径太长：" + text);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The kernel supplies these credentials, so the peer cannot choose them; a failed query counts
    // as a different user.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == geteuid();
}

void set_timeouts(int fd) {
    timeval tv{};
    tv.tv_sec = IO_TIMEOUT_S;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Reads one line (without its line break); nothing on a timeout, an error
// or a line longer than MAX_MESSAGE.
std::optional<std::string> read_line(int fd) {
    std::string text;
    std::array<char, 4096> buf{};
    // The size is tested before each read, so text of exactly 16384 bytes still gets one more, and
    // a line ending in that read is accepted even though it exceeds the limit.
    while (text.size() <= MAX_MESSAGE) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // A peer that closes without a line break still yields what it sent, possibly an empty
        // string, which callers must handle.
        if (n == 0) return text;
        text.append(buf.data(), static_cast<std::size_t>(n));
        if (auto nl = text.find('\n'); nl != std::string::npos) {
            // Anything received after the line break is dropped, since each side sends one line
            // only.
            text.resize(nl);
            return text;
        }
    }
    return std::nullopt;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // With MSG_NOSIGNAL a vanished peer makes send fail with EPIPE instead of raising SIGPIPE,
        // which would end the process by default.
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Owns the lock, the listening socket, a wake pipe and the thread that serves connections one
// after another.
class UnixListener final : public Listener {
public:
    UnixListener(fs::path socket, UniqueFd lock, UniqueFd listen_fd, UniqueFd wake_read,
                 UniqueFd wake_write, Handler handler)
        : socket_(std::move(socket)),
          lock_(std::move(lock)),
          listen_(std::move(listen_fd)),
          wake_read_(std::move(wake_read)),
          wake_write_(std::move(wake_write)),
          handler_(std::move(handler)) {
        // Started in the body, after all members are initialised, because loop() uses them at
        // once.
        thread_ = std::thread([this] { loop(); });
    }

    // The order matters: wake the thread, wait for it (including a handler still running), then
    // remove the socket file. The members, and with them the lock, go only after this body, so no
    // successor can have bound the path yet.
    ~UnixListener() override {
        const char stop = 'x';
        (void)!::write(wake_write_.get(), &stop, 1);
        if (thread_.joinable()) thread_.join();
        ::unlink(socket_.c_str());  // ours: we hold the lock
    }

private:
    void loop() {
        for (;;) {
            std::array<pollfd, 2> fds{{{listen_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the socket, so a stop request wins over connections still waiting.
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) continue;
            serve_one(conn.get());
        }
    }

    void serve_one(int fd) {
        if (!same_user(fd)) return;  // another user gets no answer at all
        set_timeouts(fd);
        const auto line = read_line(fd);
        if (!line) return;
        json answer;
        try {
            const json request = json::parse(*line);
            // The object test comes first because contains and the key lookup are meaningful only
            // on an object.
            if (!request.is_object() || !request.contains("open") || !request["open"].is_string())
                answer = error_record("无法理解的请求");
            else
                answer = handler_(fs::path(request["open"].get<std::string>()));
        } catch (const json::exception&) {
            // json::exception derives from std::exception, so this handler must stand before the
            // general one.
            answer = error_record("无法理解的请求");
        } catch (const std::exception& e) {
            answer = error_record(e.what());
        }
        // dump() without indentation escapes line breaks inside strings, so the answer stays one
        // line.
        write_all(fd, answer.dump() + "\n");
    }

    fs::path socket_;
    UniqueFd lock_;
    UniqueFd listen_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    Handler handler_;
    std::thread thread_;
};

}  // namespace

fs::path socket_path(const fs::path& app_support) {
    std::error_code ec;
    // Different spellings of one folder must give the same key; weakly_canonical also accepts a
    // path that does not exist yet.
    fs::path key = fs::weakly_canonical(fs::absolute(app_support, ec), ec);
    if (ec) key = app_support;
    // Sixteen digits keep the file name at 30 characters, which helps the whole path fit into
    // sun_path.
    return socket_folder() / ("instance-" + ws::md5_hex(key.string()).substr(0, 16) + ".sock");
}

std::optional<json> hand_over(const fs::path& socket, const fs::path& folder) {
    if (!owner_only_folder(socket.parent_path())) return std::nullopt;
    const sockaddr_un addr = socket_address(socket);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::runtime_error("无法创建套接字：" + errno_text());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // ENOENT means no socket file; ECONNREFUSED means a file nobody listens on.
        if (errno == ENOENT || errno == ECONNREFUSED) return std::nullopt;  // none running
        throw std::runtime_error("无法连接正在运行的 Ostrel：" + errno_text());
    }
    if (!same_user(fd.get())) return std::nullopt;
    set_timeouts(fd.get());
    if (!write_all(fd.get(), json{{"open", folder.string()}}.dump() + "\n"))
        throw std::runtime_error("无法把文件夹交给正在运行的 Ostrel：" + errno_text());
    ::shutdown(fd.get(), SHUT_WR);
    const auto line = read_line(fd.get());
    // An empty line means the other side closed the connection without answering.
    if (!line || line->empty()) throw std::runtime_error("正在运行的 Ostrel 没有回应");
    try {
        json answer = json::parse(*line);
        if (answer.is_object()) return answer;
    } catch (const json::exception&) {
    }
    throw std::runtime_error("正在运行的 Ostrel 回应有误");
}

// Takes the lock before touching the socket file, so only the lock's owner ever unlinks or binds
// that path.
std::unique_ptr<Listener> Listener::start(const fs::path& socket, Handler handler) {
    ensure_socket_folder(socket.parent_path());
    const sockaddr_un addr = socket_address(socket);

    fs::path lock_path = socket;
    lock_path.replace_extension(".lock");
    // The kernel drops the flock when its holder dies, so a leftover lock file blocks nobody.
    // O_CLOEXEC keeps programs started later from inheriting the descriptor and holding the lock
    // on.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) throw std::runtime_error("无法打开 " + lock_path.string() + "：" + errno_text());
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return nullptr;  // another instance owns the socket
        throw std::runtime_error("无法锁定 " + lock_path.string() + "：" + errno_text());
    }

    ::unlink(socket.c_str());  // left behind by an instance that did not end cleanly
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::runtime_error("无法创建套接字：" + errno_text());
    // The owner-only folder keeps others out; the socket itself is 0600 too.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        throw std::runtime_error("无法监听 " + socket.string() + "：" + errno_text());
    ::chmod(socket.c_str(), 0600);
    // Up to about eight callers can queue while one is being served.
    if (::listen(fd.get(), 8) != 0) throw std::runtime_error("无法监听 " + socket.string() + "：" + errno_text());

    // The pipe lets the destructor interrupt a poll that has no timeout.
    std::array<int, 2> wake{};
    if (::pipe2(wake.data(), O_CLOEXEC) != 0) throw std::runtime_error("无法创建管道：" + errno_text());
    UniqueFd wake_read(wake[0]);
    UniqueFd wake_write(wake[1]);
    return std::make_unique<UnixListener>(socket, std::move(lock), std::move(fd), std::move(wake_read),
                                          std::move(wake_write), std::move(handler));
}

}  // namespace ostrel::instance
