// The local HTTP server: static files of the work folder with byte ranges,
// and the page bridge. One Asio acceptor; each connection lives on a strand
// of its own, and a small pool of threads runs them all. Page calls run on a
// thread of their own each, because an analysis can take minutes.
#include "webgui/shell/media_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/shell/http_rules.hpp"
#include "webgui/shell/operations.hpp"

namespace ostrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using core::UniqueFd;

namespace {

constexpr std::size_t CHUNK = 65536;             // largest body step
constexpr std::size_t HEADER_LIMIT = 65536;      // request line and headers
constexpr std::size_t SSE_QUEUE_LIMIT = 1024;    // events waiting for one slow stream
constexpr std::uint64_t DRAIN_LIMIT = 64u << 20; // bytes read and dropped before closing
constexpr auto READ_TIMEOUT = std::chrono::seconds(30);
constexpr auto WRITE_TIMEOUT = std::chrono::minutes(10);
constexpr auto DRAIN_TIMEOUT = std::chrono::seconds(5);
constexpr int JSON_DEPTH_LIMIT = 64;
constexpr const char* SERVER_NAME = "Ostrel";

std::string json_text(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// "HTTP/1.0 CODE REASON" and the identification and date headers.
std::string status_head(int code, std::string_view reason) {
    std::string h = "HTTP/1.0 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
    h += "Server: ";
    h += SERVER_NAME;
    h += "\r\nDate: " + http::http_date(std::time(nullptr)) + "\r\n";
    return h;
}

void add_header(std::string& h, std::string_view name, std::string_view value) {
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
}

// What one request is answered with: the status line and headers, and the
// file to send after them (positioned at its first body byte) if any.
struct Answer {
    std::string head;
    std::string body;       // a small body held in memory
    UniqueFd file;          // or a file body streamed in steps
    std::uint64_t length = 0;
};

Answer error_answer(int code, std::string_view reason, bool head_only) {
    Answer a;
    const std::string explain(http::reason_phrase(code));
    std::string body =
        "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n"
        "<p>Error code: " + std::to_string(code) + "</p>\n<p>Message: " +
        http::html_escape(reason) + ".</p>\n<p>Error code explanation: " +
        std::to_string(code) + " - " + http::html_escape(explain) + ".</p>\n</body>\n</html>\n";
    a.head = status_head(code, reason);
    add_header(a.head, "Connection", "close");
    add_header(a.head, "Content-Type", "text/html;charset=utf-8");
    add_header(a.head, "Content-Length", std::to_string(body.size()));
    a.head += "\r\n";
    if (!head_only) a.body = std::move(body);
    return a;
}

Answer json_answer(int code, const json& value) {
    Answer a;
    a.body = json_text(value);
    a.head = status_head(code, http::reason_phrase(code));
    add_header(a.head, "Content-Type", "application/json; charset=utf-8");
    add_header(a.head, "Content-Length", std::to_string(a.body.size()));
    add_header(a.head, "Cache-Control", "no-store");
    add_header(a.head, "X-Content-Type-Options", "nosniff");
    a.head += "\r\n";
    return a;
}

Answer fault_answer(int code, const std::string& message) {
    return json_answer(code, json{{"fault", message}});
}

// Opens a regular file for reading without blocking on special files.
UniqueFd open_regular(const std::string& path, struct stat& st) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // Back to blocking reads: regular files never block for long.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::string path_text(const std::filesystem::path& root, const std::vector<std::string>& parts) {
    std::string p = root.string();
    for (const auto& part : parts) {
        if (p.empty() || p.back() != '/') p += '/';
        p += part;
    }
    return p;
}

bool is_folder(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Answer listing_answer(const std::string& folder, std::string_view shown_path, bool head_only) {
    DIR* raw = ::opendir(folder.c_str());
    if (raw == nullptr) return error_answer(404, "No permission to list directory", head_only);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);
    struct Entry {
        std::string name, key;
    };
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string key = name;
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        entries.push_back({std::move(name), std::move(key)});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });

    const std::string title = "Directory listing for " + http::html_escape(shown_path);
    std::string body = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                       title + "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<hr>\n<ul>\n";
    for (const auto& e : entries) {
        const std::string full = folder + "/" + e.name;
        struct stat lst {};
        const bool link = ::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
        const bool dir_entry = is_folder(full);
        std::string shown = e.name;
        std::string href = e.name;
        if (dir_entry) {
            shown += "/";
            href += "/";
        }
        if (link) shown += "@";
        body += "<li><a href=\"" + http::html_escape(http::percent_encode_path(href)) + "\">" +
                http::html_escape(shown) + "</a></li>\n";
    }
    body += "</ul>\n<hr>\n</body>\n</html>\n";

    Answer a;
    a.head = status_head(200, "OK");
    add_header(a.head, "Content-Type", "text/html; charset=utf-8");
    add_header(a.head, "Content-Length", std::to_string(body.size()));
    a.head += "\r\n";
    if (!head_only) a.body = std::move(body);
    return a;
}

// The static-file answer for GET and HEAD: folders (redirect, index file,
// listing), whole files with If-Modified-Since, and byte ranges.
Answer file_answer(const std::filesystem::path& root, const bhttp::request<bhttp::string_body>& req,
                   bool head_only) {
    const std::string_view target(req.target().data(), req.target().size());
    const http::TranslatedPath tp = http::translate_target(target);
    if (tp.unusable) return error_answer(404, "File not found", head_only);
    std::string path = path_text(root, tp.parts);
    const auto range_it = req.find(bhttp::field::range);
    const bool has_range = range_it != req.end();

    const bool folder = is_folder(path);
    if (folder) {
        const std::string_view raw_path = http::target_path(target);
        if (raw_path.empty() || raw_path.back() != '/') {
            // Several leading slashes would make the address name another host.
            std::string_view p = raw_path;
            while (p.size() > 1 && p[0] == '/' && p[1] == '/') p.remove_prefix(1);
            std::string location(p);
            location += "/";
            const std::string_view query = http::target_query(target);
            if (!query.empty()) location += "?" + std::string(query);
            Answer a;
            a.head = status_head(301, "Moved Permanently");
            add_header(a.head, "Location", location);
            add_header(a.head, "Content-Length", "0");
            a.head += "\r\n";
            return a;
        }
        bool found = false;
        for (const char* index : {"index.html", "index.htm"}) {
            struct stat st {};
            const std::string candidate = path + (path.back() == '/' ? "" : "/") + index;
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                path = candidate;
                found = true;
                break;
            }
        }
        if (!found) return listing_answer(path, http::percent_decode(raw_path), head_only);
    } else if (tp.trailing_slash) {
        return error_answer(404, "File not found", head_only);
    }

    struct stat st {};
    UniqueFd fd = open_regular(path, st);
    if (!fd) return error_answer(404, "File not found", head_only);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string type = http::content_type_for(path);
    const std::string modified = http::http_date(st.st_mtime);

    if (has_range && !folder) {
        const std::string_view value(range_it->value().data(), range_it->value().size());
        const auto range = http::parse_range(value, size);
        if (!range) {
            Answer a;
            a.head = status_head(416, http::reason_phrase(416));
            add_header(a.head, "Content-Range", "bytes */" + std::to_string(size));
            add_header(a.head, "Content-Length", "0");
            a.head += "\r\n";
            return a;
        }
        if (::lseek(fd.get(), static_cast<off_t>(range->start), SEEK_SET) < 0)
            return error_answer(404, "File not found", head_only);
        Answer a;
        a.head = status_head(206, http::reason_phrase(206));
        add_header(a.head, "Content-Type", type);
        add_header(a.head, "Accept-Ranges", "bytes");
        add_header(a.head, "Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                                std::to_string(range->end) + "/" +
                                                std::to_string(size));
        add_header(a.head, "Content-Length", std::to_string(range->length()));
        add_header(a.head, "Last-Modified", modified);
        a.head += "\r\n";
        if (!head_only) {
            a.file = std::move(fd);
            a.length = range->length();
        }
        return a;
    }

    const auto ims = req.find(bhttp::field::if_modified_since);
    if (ims != req.end() && req.find(bhttp::field::if_none_match) == req.end()) {
        const auto since = http::parse_http_date(std::string_view(ims->value().data(), ims->value().size()));
        if (since && st.st_mtime <= *since) {
            Answer a;
            a.head = status_head(304, http::reason_phrase(304));
            a.head += "\r\n";
            return a;
        }
    }
    Answer a;
    a.head = status_head(200, "OK");
    add_header(a.head, "Content-Type", type);
    add_header(a.head, "Content-Length", std::to_string(size));
    add_header(a.head, "Last-Modified", modified);
    a.head += "\r\n";
    if (!head_only) {
        a.file = std::move(fd);
        a.length = size;
    }
    return a;
}

// Threads of page calls; each call gets one, and all are joined at the end.
class CallThreads {
public:
    // False when the server is stopping and takes no new call.
    bool spawn(std::function<void()> fn) {
        std::lock_guard<std::mutex> hold(m_);
        if (stopping_) return false;
        for (auto it = slots_.begin(); it != slots_.end();) {
            if (it->done) {
                it->thread.join();
                it = slots_.erase(it);
            } else {
                ++it;
            }
        }
        slots_.emplace_back();
        auto slot = std::prev(slots_.end());
        slot->thread = std::thread([this, slot, fn = std::move(fn)] {
            fn();
            std::lock_guard<std::mutex> done_hold(m_);
            slot->done = true;
            cv_.notify_all();
        });
        return true;
    }

    void join_all() {
        std::unique_lock<std::mutex> hold(m_);
        stopping_ = true;
        cv_.wait(hold, [&] {
            return std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.done; });
        });
        for (auto& s : slots_) s.thread.join();
        slots_.clear();
    }

private:
    struct Slot {
        std::thread thread;
        bool done = false;
    };
    std::mutex m_;
    std::condition_variable cv_;
    std::list<Slot> slots_;
    bool stopping_ = false;
};

class Connection;

// The open event streams; publishing posts to each stream's strand and
// never waits for a client.
class EventHub {
public:
    void add(const std::shared_ptr<Connection>& c);
    void publish(const std::string& text);
    void close_all();

private:
    std::mutex m_;
    std::vector<std::weak_ptr<Connection>> streams_;
    bool closed_ = false;
};

}  // namespace

struct MediaServer::Impl {
    ServerOptions opts;
    Backend* backend;
    asio::io_context ioc;
    tcp::acceptor acceptor{asio::make_strand(ioc)};
    asio::steady_timer accept_retry{acceptor.get_executor()};
    int port = 0;
    std::vector<std::thread> pool;
    EventHub hub;
    CallThreads calls;

    Impl(ServerOptions o, Backend* b) : opts(std::move(o)), backend(b) {}
    void accept();
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(MediaServer::Impl& srv, tcp::socket socket)
        : srv_(srv), stream_(std::move(socket)) {}

    void start() {
        parser_.emplace();
        parser_->header_limit(HEADER_LIMIT);
        parser_->body_limit(srv_.opts.body_limit);
        stream_.expires_after(READ_TIMEOUT);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 beast::bind_front_handler(&Connection::on_header, shared_from_this()));
    }

    // On the strand: queue one event for this stream.
    void enqueue(const std::string& text) {
        if (closed_) return;
        if (queue_.size() >= SSE_QUEUE_LIMIT) {
            close_now();  // the page reconnects; progress is advisory
            return;
        }
        queue_.push_back(text);
        if (!writing_) write_next_event();
    }

    void close_now() {
        if (closed_) return;
        closed_ = true;
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    asio::any_io_executor executor() { return stream_.get_executor(); }

private:
    using Request = bhttp::request<bhttp::string_body>;

    void on_header(beast::error_code ec, std::size_t) {
        if (ec) return on_read_error(ec);
        const Request& req = parser_->get();
        if (req.version() != 10 && req.version() != 11)
            return send(error_answer(req.version() >= 20 ? 505 : 400,
                                     req.version() >= 20 ? "Invalid HTTP version" : "Bad request version",
                                     false));
        if (req.count(bhttp::field::host) != 1 ||
            !http::host_allowed(std::string_view(req[bhttp::field::host].data(),
                                                 req[bhttp::field::host].size()),
                                srv_.port))
            return send(error_answer(403, "Forbidden", req.method() == bhttp::verb::head));

        const std::string_view target(req.target().data(), req.target().size());
        const std::string_view path = http::target_path(target);
        if (path.substr(0, 5) == "/api/" || path == "/api") return on_api_header(path, target);

        const bool get = req.method() == bhttp::verb::get;
        const bool head = req.method() == bhttp::verb::head;
        if (!get && !head) {
            const std::string m(req.method_string().data(), req.method_string().size());
            return send(error_answer(501, "Unsupported method (" + quoted(m) + ")", false));
        }
        read_rest([self = shared_from_this(), head] {
            self->send(file_answer(self->srv_.opts.root, self->parser_->get(), head));
        });
    }

    static std::string quoted(const std::string& s) {
        std::string safe;
        for (char c : s)
            if (std::isprint(static_cast<unsigned char>(c))) safe += c;
        return "'" + safe + "'";
    }

    void on_read_error(beast::error_code ec) {
        if (ec == bhttp::error::header_limit)
            return send(error_answer(431, "Request Header Fields Too Large", false));
        if (ec == bhttp::error::body_limit)
            return send(error_answer(413, "Payload Too Large", false));
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
            ec == beast::error::timeout || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset || ec == asio::error::eof)
            return close_now();
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category())
            return send(error_answer(400, "Bad request syntax", false));
        close_now();
    }

    // Reads whatever body is left, then goes on.
    template <class Next>
    void read_rest(Next next) {
        if (parser_->is_done()) return next();
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = shared_from_this(), next = std::move(next)](beast::error_code ec,
                                                                              std::size_t) mutable {
                              if (ec) return self->on_read_error(ec);
                              next();
                          });
    }

    // ---- the page bridge ----

    void on_api_header(std::string_view path, std::string_view target) {
        const Request& req = parser_->get();
        if (srv_.backend == nullptr) return send(error_answer(404, "File not found", false));
        const auto origin = req.find(bhttp::field::origin);
        const bool origin_ok =
            origin == req.end() ||
            http::origin_allowed(std::string_view(origin->value().data(), origin->value().size()),
                                 srv_.port);

        if (path == "/api/events") {
            if (req.method() != bhttp::verb::get) return send(fault_answer(405, "请求方法错误"));
            const auto token = http::query_param(http::target_query(target), "token");
            if (!origin_ok || !token || !http::same_secret(*token, srv_.backend->token()))
                return send(fault_answer(403, "拒绝访问"));
            return read_rest([self = shared_from_this()] { self->start_events(); });
        }
        if (path.substr(0, 10) == "/api/call/") {
            if (req.method() != bhttp::verb::post) return send(fault_answer(405, "请求方法错误"));
            const auto token = req.find("X-Ostrel-Token");
            if (!origin_ok || token == req.end() ||
                !http::same_secret(std::string_view(token->value().data(), token->value().size()),
                                   srv_.backend->token()))
                return send(fault_answer(403, "拒绝访问"));
            std::string op = http::percent_decode(path.substr(10));
            return read_rest([self = shared_from_this(), op = std::move(op)] { self->start_call(op); });
        }
        send(fault_answer(404, "没有这个接口"));
    }

    void start_call(const std::string& op) {
        json args;
        try {
            int depth_seen = 0;
            args = json::parse(parser_->get().body(),
                               [&depth_seen](int depth, json::parse_event_t, json&) {
                                   depth_seen = std::max(depth_seen, depth);
                                   if (depth_seen > JSON_DEPTH_LIMIT)
                                       throw std::invalid_argument("too deep");
                                   return true;
                               });
        } catch (const std::exception&) {
            return send(fault_answer(400, "请求格式错误：参数应为 JSON 数组"));
        }
        if (!args.is_array()) return send(fault_answer(400, "请求格式错误：参数应为 JSON 数组"));
        parser_->get().body().clear();

        stream_.expires_never();  // a call may run for minutes
        Backend* backend = srv_.backend;
        auto self = shared_from_this();
        const bool started = srv_.calls.spawn([self, backend, op, args = std::move(args)] {
            Answer a;
            try {
                a = json_answer(200, json{{"result", call_operation(*backend, op, args)}});
            } catch (const std::exception& e) {
                a = fault_answer(200, e.what());
            } catch (...) {
                a = fault_answer(200, "未知错误");
            }
            asio::post(self->executor(), [self, a = std::make_shared<Answer>(std::move(a))]() mutable {
                self->send(std::move(*a));
            });
        });
        if (!started) send(fault_answer(503, "程序正在退出"));
    }

    void start_events() {
        std::string head = status_head(200, "OK");
        add_header(head, "Content-Type", "text/event-stream; charset=utf-8");
        add_header(head, "Cache-Control", "no-store");
        add_header(head, "X-Content-Type-Options", "nosniff");
        head += "\r\n";
        head += "retry: 2000\n\n";
        stream_.expires_never();
        srv_.hub.add(shared_from_this());
        queue_.push_front(std::move(head));
        if (!writing_) write_next_event();
        watch_close();
    }

    // A stream is only written to; a read tells when the page goes away.
    void watch_close() {
        stream_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->close_now();
                                    self->watch_close();
                                });
    }

    void write_next_event() {
        if (closed_ || queue_.empty()) return;
        writing_ = true;
        asio::async_write(stream_, asio::buffer(queue_.front()),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->writing_ = false;
                              if (ec) return self->close_now();
                              self->queue_.pop_front();
                              self->write_next_event();
                          });
    }

    // ---- answers ----

    void send(Answer a) {
        answer_ = std::move(a);
        stream_.expires_after(WRITE_TIMEOUT);
        std::array<asio::const_buffer, 2> bufs{asio::buffer(answer_.head), asio::buffer(answer_.body)};
        asio::async_write(stream_, bufs, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close_now();
            self->send_file_step();
        });
    }

    // Streams the file body: at most CHUNK bytes per step, never more than
    // promised; a file that ends early ends the answer short.
    void send_file_step() {
        if (!answer_.file || answer_.length == 0) return finish();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(answer_.length, CHUNK));
        chunk_.resize(CHUNK);
        ssize_t got;
        do {
            got = ::read(answer_.file.get(), chunk_.data(), want);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return finish();
        answer_.length -= static_cast<std::uint64_t>(got);
        stream_.expires_after(WRITE_TIMEOUT);
        asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<std::size_t>(got)),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close_now();
                              self->send_file_step();
                          });
    }

    // Ends the answer: no more writes, then reads what the client may still
    // send (so it sees the answer rather than a reset) until it closes.
    void finish() {
        answer_.file.reset();
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close_now();
        stream_.expires_after(DRAIN_TIMEOUT);
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > DRAIN_LIMIT) return self->close_now();
                                    self->drain();
                                });
    }

    MediaServer::Impl& srv_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    Answer answer_;
    std::vector<char> chunk_;
    std::array<char, 4096> scratch_{};
    std::uint64_t drained_ = 0;
    std::deque<std::string> queue_;
    bool writing_ = false;
    bool closed_ = false;
};

void EventHub::add(const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> hold(m_);
    if (closed_) {
        c->close_now();
        return;
    }
    std::erase_if(streams_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    streams_.push_back(c);
}

void EventHub::publish(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_);
    for (const auto& w : streams_)
        if (auto c = w.lock()) asio::post(c->executor(), [c, text] { c->enqueue(text); });
}

void EventHub::close_all() {
    std::lock_guard<std::mutex> hold(m_);
    closed_ = true;
    for (const auto& w : streams_)
        if (auto c = w.lock()) asio::post(c->executor(), [c] { c->close_now(); });
    streams_.clear();
}

}  // namespace

void MediaServer::Impl::accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors or similar: try again shortly instead of spinning.
            accept_retry.expires_after(std::chrono::milliseconds(50));
            accept_retry.async_wait([this](beast::error_code wec) {
                if (!wec) accept();
            });
            return;
        }
        std::make_shared<Connection>(*this, std::move(socket))->start();
        accept();
    });
}

MediaServer::MediaServer(ServerOptions opts, Backend* backend)
    : impl_(std::make_unique<Impl>(std::move(opts), backend)) {
    Impl& s = *impl_;
    beast::error_code ec;
    const auto address = asio::ip::make_address(s.opts.host, ec);
    if (ec) throw std::runtime_error("无效的监听地址：" + s.opts.host);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(s.opts.port));
    auto fail = [&](const char* what) {
        throw std::runtime_error("本地服务无法在 " + s.opts.host + ":" + std::to_string(s.opts.port) +
                                 " 上监听（" + what + "）：" + ec.message());
    };
    s.acceptor.open(endpoint.protocol(), ec);
    if (ec) fail("open");
    s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    s.acceptor.bind(endpoint, ec);
    if (ec) fail("bind");
    s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fail("listen");
    s.port = s.acceptor.local_endpoint().port();
}

void MediaServer::start() {
    Impl& s = *impl_;
    if (!s.pool.empty()) return;
    s.accept();
    const int n = std::max(1, s.opts.threads);
    for (int i = 0; i < n; ++i)
        s.pool.emplace_back([&s] {
            // A failing answer ends its own connection, never the server.
            for (;;) {
                try {
                    s.ioc.run();
                    return;
                } catch (...) {
                }
            }
        });
}

MediaServer::~MediaServer() {
    Impl& s = *impl_;
    asio::post(s.acceptor.get_executor(), [&s] {
        beast::error_code ec;
        s.acceptor.close(ec);
        s.accept_retry.cancel();
    });
    s.hub.close_all();
    s.calls.join_all();
    s.ioc.stop();
    for (auto& t : s.pool) t.join();
}

int MediaServer::port() const { return impl_->port; }

void MediaServer::publish(const json& event) { impl_->hub.publish("data: " + json_text(event) + "\n\n"); }

}  // namespace ostrel
