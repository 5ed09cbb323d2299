/*
 * Gives the account tests real files, processes and sockets to work against. A child process is
 * read line by line through a pipe, and the development service builds on that: its constructor
 * blocks until the child announces its address. The responder runs a thread of its own that takes
 * one connection at a time, stores the request under a mutex and then sends what the test's
 * callback returns. Destructors restore the environment, end the child and join the thread, so
 * each object has to outlive the code that relies on it.
 */
#include "account_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ostrel::test {

namespace {

[[noreturn]] void fail_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 are where char is signed.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

// ---- folders, files, environment ----

EnvVar::EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. A
    // variable that was unset leaves old_ empty, unlike one set to "", so the destructor can tell
    // the two apart.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) setenv(name_.c_str(), value->c_str(), 1);
    else unsetenv(name_.c_str());
}

EnvVar::~EnvVar() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned file_mode(const fs::path& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) fail_errno("stat " + file.string());
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100600 gives
    // 0600.
    return st.st_mode & 07777;
}

// Creates `web` and `tmp`; `support` and `xdg` are only named here.
std::unique_ptr<Backend> make_backend(const TempDir& dir, std::shared_ptr<Keychain> keychain) {
    fs::create_directories(dir / "web");
    fs::create_directories(dir / "tmp");
    test::write_text(dir / "web" / "index.html", "<!doctype html>");
    BackendOptions opts;
    opts.app_support = dir / "support";
    opts.web_dir = dir / "web";
    opts.temp_dir = dir / "tmp";
    // No settings of this computer reach the tests; a test puts its own here.
    opts.system_config_dirs = {dir / "xdg"};
    auto b = std::make_unique<Backend>(opts);
    // Assigned once the constructor has run, so the constructor itself does not see this keychain.
    b->keychain = keychain ? std::move(keychain) : std::make_shared<NoKeychain>();
    return b;
}

// ---- Secret Service ----

std::shared_ptr<Keychain> test_secret_keychain() {
    return make_platform_keychain("app.ostrel.desktop.test-" + std::to_string(getpid()) + ".auth");
}

bool secret_service_available() {
    // The static keeps the first answer for the whole process, even if a service appears later.
    // The probe has a service name of its own, so erasing it leaves the item of
    // test_secret_keychain alone.
    static const bool available = [] {
        auto probe = make_platform_keychain("app.ostrel.desktop.test-probe-" +
                                            std::to_string(getpid()) + ".auth");
        const bool ok = probe->set("probe");
        if (ok) probe->erase();
        return ok;
    }();
    return available;
}

// ---- child processes ----

Child::Child(const std::vector<std::string>& argv) {
    int fds[2];
    // Both ends close on exec; the copy dup2 makes on standard output lacks that flag and is the
    // one the program keeps.
    if (pipe2(fds, O_CLOEXEC) != 0) fail_errno("pipe");
    std::vector<char*> args;
    // The pointers refer into `argv`, which must not be empty. The array is built before fork
    // because allocating in the child could deadlock if another thread held the heap lock at that
    // moment.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Dies with the test process, even when that one is aborted, so a
        // failed test never leaves a server holding the test runner's output.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would come; a changed parent id
        // reveals that case.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(fds[1], STDOUT_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has given up its write end by now; while it held one, read_line would never see
    // the end of the output.
    if (pid_ < 0) {
        ::close(fds[0]);
        fail_errno("cannot start " + argv[0]);
    }
    // A program that cannot be executed does not throw here: the child exits with 127 and
    // read_line finds the output ended.
    out_ = fds[0];
}

Child::~Child() {
    stop();
    if (out_ >= 0) ::close(out_);
}

void Child::stop() {
    // Makes a second call harmless, and keeps kill from getting -1, which would signal every
    // process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looked at before the deadline, so a line already received is returned even with a limit
        // of zero. After "a\nb" the call returns "a" and "b" waits for the rest of its line.
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

DevService::DevService(const std::vector<std::string>& args)
    : child_([&] {
          std::vector<std::string> argv{"node",
                                        OSTREL_SOURCE_DIR "/tools/dev-account-service/server.js",
                                        "--port", "0", "--quiet"};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
      }()) {
    auto line = child_.read_line(std::chrono::seconds(20));
    const std::string prefix = "listening ";
    // rfind from position 0 is a starts-with test. Throwing here still destroys child_, which ends
    // the process.
    if (!line || line->rfind(prefix, 0) != 0)
        throw std::runtime_error("the development account service did not start");
    url_ = line->substr(prefix.size());
}

// ---- loopback responder ----

std::optional<std::string> SeenRequest::header(const std::string& lower_name) const {
    for (const auto& [k, v] : headers)
        if (k == lower_name) return v;
    return std::nullopt;
}

Responder::Responder(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) fail_errno("socket");
    // The zeroed port lets the kernel choose a free one, which getsockname reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(listener_);
        fail_errno("responder");
    }
    port_ = ntohs(a.sin_port);
    // Started last, when the listener is ready and nothing further can throw.
    thread_ = std::thread([this] { serve(); });
}

Responder::~Responder() {
    stop_ = true;
    // Joined before the listener closes, since serve still polls that descriptor.
    thread_.join();
    ::close(listener_);
}

std::string Responder::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<SeenRequest> Responder::requests() const {
    std::lock_guard lock(m_);
    return seen_;
}

std::string Responder::response(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

void Responder::serve() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The short timeout lets the loop notice stop_ while no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string data;
        SeenRequest req;
        // npos means the header block is still incomplete; afterwards `data` holds only body
        // bytes. With Content-Length 5 and "he" already read, the loop reads on until three more
        // arrive.
        size_t need = std::string::npos;
        char buf[4096];
        while (true) {
            if (need == std::string::npos) {
                if (auto end = data.find("\r\n\r\n"); end != std::string::npos) {
                    std::istringstream head(data.substr(0, end));
                    std::string line;
                    std::getline(head, line);
                    std::istringstream first(line);
                    first >> req.method >> req.path;
                    size_t length = 0;
                    while (std::getline(head, line)) {
                        if (!line.empty() && line.back() == '\r') line.pop_back();
                        auto colon = line.find(':');
                        if (colon == std::string::npos) continue;
                        std::string name = lower(line.substr(0, colon));
                        std::string value = line.substr(colon + 1);
                        value.erase(0, value.find_first_not_of(' '));
                        if (name == "content-length") length = std::stoul(value);
                        req.headers.emplace_back(name, value);
                    }
                    data.erase(0, end + 4);
                    need = length;
                }
            }
            if (need != std::string::npos && data.size() >= need) break;
            pollfd q{fd, POLLIN, 0};
            // After five silent seconds, whatever has arrived is still recorded and answered.
            if (::poll(&q, 1, 5000) <= 0) break;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<size_t>(n));
        }
        req.body = data;
        {
            std::lock_guard lock(m_);
            // Stored before the reply is sent, so a client that has its answer finds the request
            // in requests(). The lock ends before the callback, which may therefore call
            // requests() itself.
            seen_.push_back(req);
        }
        const std::string out = answer_(req);
        size_t off = 0;
        while (off < out.size()) {
            // send may take only part of the text, and MSG_NOSIGNAL keeps a client that hung up
            // from killing the test process with SIGPIPE.
            const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::close(fd);
    }
}

std::string dead_url() {
    // Bind a port, then close it: nothing listens there until someone else
    // takes it, which is very unlikely within one test.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

}  // namespace ostrel::test
