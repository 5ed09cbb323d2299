// How long the page's calls take to read, by shape and size: bodies of 1, 4
// and 16 MB of every JSON shape read by the linear reader, the same shapes
// at 64 and 256 KB by the library's own reader as the bridge used it (with
// a depth callback) for comparison, and the time the server takes to
// answer GET /index.html while a 16 MB body of each shape is read. Prints
// figures; never fails on speed.
//   bench_json
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.hpp"
#include "core/fileio.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/shell/json.hpp"

namespace fs = std::filesystem;
using ostrel::json;
using ostrel::bench::Clock;
using ostrel::bench::seconds_since;

namespace {

struct Shape {
    const char* name;
    std::function<std::string(size_t)> make;  // a body of about that many bytes
};

// Adds `piece` only while the result, `close` included, still fits in `size`, so the body stays
// valid JSON and falls short by less than one piece. With "[", "{}", ",{}", "]" and size 10, the
// text grows 3, 6, 9 bytes, stops, and the bracket makes 10. `piece` carries its own leading
// comma, which is why `first` is passed without one.
std::string repeated(const std::string& open, const std::string& first, const std::string& piece,
                     const std::string& close, size_t size) {
    std::string t = open + first;
    t.reserve(size + 64);
    while (t.size() + piece.size() + close.size() <= size) t += piece;
    return t + close;
}

// Built once on first use and kept until exit, so callers may hold references to its elements.
const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"[{},{},...]", [](size_t n) { return repeated("[", "{}", ",{}", "]", n); }},
        {"[{\"id\":..},...] (board clips)",
         [](size_t n) {
             return repeated("[[", "{\"id\":\"a.mp4\",\"tag\":\"近\"}", ",{\"id\":\"a.mp4\",\"tag\":\"近\"}", "]]", n);
         }},
        {"{\"k0\":0,...} (many keys)",
         [](size_t n) {
             std::string t = "[{\"k0\":0";
             // The margin of 16 covers the last member and the closing "}]": with a seven-digit
             // number a member takes 13 bytes, so the body stays below n. Every key is different,
             // so the object really grows with each member.
             for (size_t i = 1; t.size() + 16 < n; ++i) t += ",\"k" + std::to_string(i) + "\":0";
             return t + "}]";
         }},
        {"[[],[],...]", [](size_t n) { return repeated("[", "[]", ",[]", "]", n); }},
        {"[1,2,...] (numbers)", [](size_t n) { return repeated("[", "12345", ",12345", "]", n); }},
        {"[\"..\",...] (texts)", [](size_t n) { return repeated("[", "\"镜头\"", ",\"镜头\"", "]", n); }},
        {"[\"xxxx...\"] (one text)", [](size_t n) { return "[\"" + std::string(n - 4, 'x') + "\"]"; }},
        {"64 deep", [](size_t n) {
             // Comes to n - 70 bytes: 64 brackets on each side, two quotes and n - 200 letters.
             // The test on n keeps the unsigned subtraction from wrapping for small sizes. The
             // nesting equals the 64 that time_reading passes to read_json.
             return std::string(64, '[') + "\"" + std::string(n > 200 ? n - 200 : 1, 'x') + "\"" + std::string(64, ']');
         }},
    };
    return all;
}

// Keeps the least of the rounds, the one least disturbed by other load. The clock is read before
// `v` goes out of scope, so freeing the value is not counted.
double time_reading(const std::string& body, int rounds) {
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        const json v = ostrel::read_json(body, 64);
        best = std::min(best, seconds_since(t0));
        if (v.is_null()) std::printf("?");
    }
    return best;
}

// The library's reader with the depth callback the bridge used before.
double time_library_reader(const std::string& body) {
    const auto t0 = Clock::now();
    int depth_seen = 0;
    const json v = json::parse(body, [&depth_seen](int depth, json::parse_event_t, json&) {
        depth_seen = std::max(depth_seen, depth);
        // Returning true keeps every value, so the whole document is built as it would be without
        // a callback.
        return true;
    });
    if (v.is_null()) std::printf("?");
    return seconds_since(t0);
}

// One HTTP exchange on loopback; the whole answer.
std::string exchange(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        for (size_t off = 0; off < request.size();) {
            // send may take only part of a large body, hence the offset. MSG_NOSIGNAL turns a
            // connection closed early into an error return instead of a SIGPIPE that would end the
            // program.
            const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

int main() {
    std::printf("figures taken on a shared machine: wall time, best of 3 rounds for the linear reader\n\n");
    std::printf("%-32s %10s %10s %10s   %s\n", "shape (linear reader)", "1 MB", "4 MB", "16 MB", "MB/s at 16 MB");
    for (const Shape& shape : shapes()) {
        std::printf("%-32s", shape.name);
        double last = 0;
        for (size_t mb : {1u, 4u, 16u}) {
            const std::string body = shape.make(mb * 1000 * 1000);
            last = time_reading(body, 3);
            std::printf(" %8.1f ms", last * 1e3);
        }
        // `last` still holds the 16 MB time here, the final size of the loop above.
        std::printf("   %.0f\n", 16.0 / last);
    }
    std::printf("\n%-32s %10s %10s   %s\n", "shape (library, callback)", "64 KB", "256 KB", "(1 MB took ~50 s)");
    for (const Shape& shape : shapes()) {
        std::printf("%-32s", shape.name);
        for (size_t kb : {64u, 256u}) std::printf(" %8.1f ms", time_library_reader(shape.make(kb * 1000)) * 1e3);
        std::printf("\n");
    }

    // The page's own request while a 16 MB call of each shape is read.
    std::string tmpl = (fs::temp_directory_path() / "bench_json_XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in `tmpl`, so `dir` can only be made from it
    // afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const fs::path dir = tmpl;
    fs::create_directories(dir / "web");
    ostrel::core::write_file_atomic(dir / "web" / "index.html", "<!doctype html><p>page</p>\n");
    int status = 0;
    {
        ostrel::BackendOptions o;
        o.app_support = dir / "app";
        o.web_dir = dir / "web";
        o.temp_dir = dir;
        ostrel::Backend b(o);
        b.serve();
        const std::string host = "Host: 127.0.0.1:" + std::to_string(b.port) + "\r\n";
        const std::string page_request = "GET /index.html HTTP/1.0\r\n" + host + "\r\n";
        std::printf("\n%-32s %12s %12s %12s %8s\n", "GET /index.html while reading", "call (s)", "page median",
                    "page max", "pages");
        for (const Shape& shape : shapes()) {
            const std::string body = shape.make(16 * 1000 * 1000);
            // The operation does not exist, so the call's time holds the transfer and reading of
            // the body but no operation's work. Content-Length must match the body exactly, or the
            // server would wait for more or cut it short.
            const std::string call = "POST /api/call/no_such_operation HTTP/1.0\r\n" + host +
                                     "X-Ostrel-Token: " + b.token() + "\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body;
            std::atomic<bool> done{false};
            double call_seconds = 0;
            std::thread caller([&] {
                const auto t0 = Clock::now();
                const std::string answer = exchange(b.port, call);
                call_seconds = seconds_since(t0);
                if (answer.find("没有这个操作") == std::string::npos) status = 1;
                done = true;
            });
            std::vector<double> waits;
            // Requests follow one another without a pause while the call runs. At least five are
            // made even if it ends sooner, so for a quickly read shape some of the waits fall
            // after the call; it also means `waits` is never empty below.
            while (!done || waits.size() < 5) {
                const auto t0 = Clock::now();
                if (exchange(b.port, page_request).find("page") == std::string::npos) status = 1;
                waits.push_back(seconds_since(t0));
            }
            // `call_seconds` is a plain double written by the other thread, so it may be read only
            // after the join.
            caller.join();
            std::sort(waits.begin(), waits.end());
            std::printf("%-32s %12.3f %9.2f ms %9.2f ms %8zu\n", shape.name, call_seconds, waits[waits.size() / 2] * 1e3,
                        waits.back() * 1e3, waits.size());
        }
    }
    // The Backend's scope has ended by now, so its directories are removed only after it is
    // destroyed.
    ostrel::core::remove_tree(dir);
    if (status != 0) std::printf("an answer was not as expected\n");
    return status;
}
