#pragma once
// Helpers of the shell tests: a temporary folder, a Backend served on
// loopback with its own page assets, and a raw HTTP client on plain sockets
// (so every byte the server sends can be checked).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "webgui/shell/backend.hpp"

namespace ostrel::test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ostrel_shell_XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << content;
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A Backend on temporary folders, serving on 127.0.0.1 at a system port.
struct ServedBackend {
    TempDir tmp;
    std::unique_ptr<Backend> backend;

    explicit ServedBackend(bool serve = true) {
        write_file(tmp.path() / "web" / "index.html", "<!doctype html><title>t</title><p>page</p>\n");
        write_file(tmp.path() / "web" / "app.js", "window.x = 1;\n");
        BackendOptions o;
        o.app_support = tmp.path() / "app";
        o.web_dir = tmp.path() / "web";
        o.temp_dir = tmp.path();
        backend = std::make_unique<Backend>(o);
        if (serve) backend->serve();
    }
    int port() const { return backend->port; }
    std::string host() const { return "127.0.0.1:" + std::to_string(backend->port); }
    const fs::path& work() const { return backend->work; }
};

// A connected loopback socket with a receive time-out (a guard against a
// hung server, far above anything a working one needs).
class Client {
public:
    explicit Client(int port, int timeout_seconds = 60) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        timeval tv{timeout_seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect failed");
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void set_receive_buffer(int bytes) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    bool send_all(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Up to `max` bytes; "" at the end of the stream (or on time-out).
    std::string receive_some(size_t max = 65536) {
        std::string buf(max, '\0');
        const ssize_t n = ::recv(fd_, buf.data(), max, 0);
        if (n <= 0) return {};
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    // Everything until the server closes.
    std::string receive_all() {
        std::string out;
        for (;;) {
            std::string part = receive_some();
            if (part.empty()) return out;
            out += part;
        }
    }
    // Reads until `marker` has arrived; returns all read so far.
    std::string receive_until(const std::string& marker, std::string already = {}) {
        while (already.find(marker) == std::string::npos) {
            std::string part = receive_some();
            if (part.empty()) break;
            already += part;
        }
        return already;
    }
    void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
    // Whether the server ends the connection within `ms` milliseconds
    // (reading and dropping whatever it still sends).
    bool ends_within(int ms) {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0) return false;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
    }

private:
    int fd_ = -1;
};

struct Response {
    std::string raw;
    std::string status_line;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;

    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
        return std::nullopt;
    }
    std::vector<std::string> header_names() const {
        std::vector<std::string> n;
        for (const auto& h : headers) n.push_back(h.first);
        return n;
    }
};

inline Response parse_response(const std::string& raw) {
    Response r;
    r.raw = raw;
    const size_t end = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, end);
    r.body = end == std::string::npos ? "" : raw.substr(end + 4);
    size_t pos = head.find("\r\n");
    r.status_line = head.substr(0, pos);
    if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.substr(9, 3).c_str());
    while (pos != std::string::npos) {
        const size_t start = pos + 2;
        pos = head.find("\r\n", start);
        const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    return r;
}

// Sends one raw request and reads the whole answer.
inline Response raw_exchange(int port, const std::string& raw_request) {
    Client c(port);
    c.send_all(raw_request);
    return parse_response(c.receive_all());
}

// A GET (or other method) with the right Host and optional extra headers.
inline Response request(int port, const std::string& method, const std::string& target,
                        const std::vector<std::string>& extra = {}, const std::string& body = {}) {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
    for (const auto& h : extra) r += h + "\r\n";
    if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    return raw_exchange(port, r);
}

inline Response get(int port, const std::string& target, const std::vector<std::string>& extra = {}) {
    return request(port, "GET", target, extra);
}

// A bridge call with the backend's token.
inline Response call(const ServedBackend& s, const std::string& op, const std::string& args = "[]",
                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> h = {"X-Ostrel-Token: " + s.backend->token(),
                                  "Content-Type: application/json"};
    h.insert(h.end(), extra.begin(), extra.end());
    return request(s.port(), "POST", "/api/call/" + op, h, args);
}

// The session cookie that an authenticated bridge call sets, as the Cookie
// header line the page's media requests then carry.
inline std::string session_cookie(const ServedBackend& s) {
    const Response r = call(s, "set_fullscreen", "[false]");
    const auto set = r.header("Set-Cookie");
    if (!set) throw std::runtime_error("no session cookie in " + r.raw);
    return "Cookie: " + set->substr(0, set->find(';'));
}

}  // namespace ostrel::test
