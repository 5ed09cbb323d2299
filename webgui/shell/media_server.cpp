// The local HTTP server's connections: who may ask for what (Host, token,
// session cookie), reading requests, the page bridge and its event streams,
// and writing answers. The answers about files are made in file_answers.cpp.
// One Asio acceptor; each connection lives on a strand of its own, and a
// small pool of threads runs them all. Page calls run on a thread of their
// own each, because an analysis can take minutes.
#include "webgui/shell/media_server.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "webgui/shell/backend.hpp"
#include "webgui/shell/call_threads.hpp"
#include "webgui/shell/file_answers.hpp"
#include "webgui/shell/http_rules.hpp"
#include "webgui/shell/operations.hpp"
#include "webgui/shell/preview_answer.hpp"

namespace ostrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using media::Answer;
using media::error_answer;
using media::fault_answer;
using media::json_answer;

namespace {

// Bounds both the buffer each connection keeps for a file and the time one blocking read can hold
// a pool thread.
constexpr std::size_t CHUNK = 65536;             // largest body step
constexpr std::size_t HEADER_LIMIT = 65536;      // request line and headers
constexpr std::size_t SSE_QUEUE_LIMIT = 1024;    // events waiting for one slow stream
// 64u << 20 is 64 * 1048576 = 67108864 bytes; past that the connection closes even if the client
// is still sending.
constexpr std::uint64_t DRAIN_LIMIT = 64u << 20; // bytes read and dropped before closing
constexpr auto BODY_TIMEOUT = std::chrono::seconds(30);
constexpr auto WRITE_TIMEOUT = std::chrono::minutes(10);
constexpr auto DRAIN_TIMEOUT = std::chrono::seconds(5);
constexpr int JSON_DEPTH_LIMIT = 64;

// EventHub needs only the name here. Its methods call into Connection, so their bodies come after
// that class.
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
    std::atomic<std::size_t> connections{0};  // open connections, event streams included
    std::atomic<bool> stopping{false};        // the server is going: page calls stop reading
    std::string session;      // the session cookie's value
    std::string cookie_name;  // one per port, so two servers never share a cookie
    std::string set_cookie;   // the Set-Cookie value of authenticated answers

    Impl(ServerOptions o, Backend* b) : opts(std::move(o)), backend(b) {
        // 16 random bytes become 32 hex digits, high half first: 0xa7 gives hex[10] and hex[7],
        // "a7".
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("无法生成随机数");
        static const char* hex = "0123456789abcdef";
        for (unsigned char c : bytes) {
            session += hex[c >> 4];
            session += hex[c & 15];
        }
    }
    void accept();

    // Only the first path part counts, and it must match exactly: an entry "assets" covers
    // assets/app.js but not x/assets. The root has no parts and matches nothing.
    static bool names(const std::vector<std::string>& list, const http::TranslatedPath& tp) {
        return !tp.parts.empty() && std::find(list.begin(), list.end(), tp.parts.front()) != list.end();
    }
    // The page's own assets (and the root, which is its index) are served
    // to anyone; clips, sprites, thumbnails and listings need the session.
    bool is_public(const http::TranslatedPath& tp) const {
        return tp.parts.empty() || names(opts.public_names, tp);
    }
    bool is_hidden(const http::TranslatedPath& tp) const { return names(opts.hidden_names, tp); }
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(MediaServer::Impl& srv, tcp::socket socket)
        : srv_(srv), stream_(std::move(socket)) {
        // Counted by object lifetime rather than by socket state: a connection whose page call is
        // still running holds its place under max_connections even if the client has left.
        ++srv_.connections;
    }
    ~Connection() { --srv_.connections; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start() {
        parser_.emplace();
        parser_->header_limit(HEADER_LIMIT);
        parser_->body_limit(srv_.opts.body_limit);
        // A connection that does not send its request soon is closed.
        stream_.expires_after(srv_.opts.header_timeout);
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
        // With a write in flight nothing is started here; its completion handler goes on with the
        // next text in the queue.
        if (!writing_) write_next_event();
    }

    void close_now() {
        // Closing makes pending reads and writes complete with an error, and their handlers call
        // this again; the flag stops them here.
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
        // Only bridge calls have a body: whatever follows this head is never
        // kept, only read and dropped once the answer is out.
        const http::TranslatedPath tp = http::translate_target(target);
        if (srv_.is_hidden(tp)) return send(error_answer(404, "File not found", head));
        if (!srv_.is_public(tp) && !has_session(req)) return send(error_answer(403, "Forbidden", head));
        media::FileRequest fr;
        fr.target = target;
        fr.head_only = head;
        if (const auto it = req.find(bhttp::field::range); it != req.end())
            fr.range = std::string_view(it->value().data(), it->value().size());
        if (const auto it = req.find(bhttp::field::if_modified_since); it != req.end())
            fr.if_modified_since = std::string_view(it->value().data(), it->value().size());
        fr.if_none_match = req.find(bhttp::field::if_none_match) != req.end();
        if (!tp.parts.empty() && tp.parts.front() == PREVIEW_FOLDER) return send(preview_answer(srv_.backend, tp, fr));
        // (A page asset of the same name as a media route stays a page asset.)
        if (media::is_media_route(tp.parts) && !srv_.is_public(tp)) {
            const auto index = srv_.opts.media ? srv_.opts.media() : nullptr;
            const auto served = index && !tp.unusable && !tp.trailing_slash ? media::served_media(*index, tp.parts)
                                                                              : std::nullopt;
            if (!served) return send(error_answer(404, "File not found", head));
            return send(media::served_file_answer(*served, fr));
        }
        send(media::file_answer(srv_.opts.root, fr));
    }

    bool has_session(const Request& req) const {
        // A request may carry several Cookie fields, so each is searched until one holds the right
        // value.
        const auto [first, last] = req.equal_range(bhttp::field::cookie);
        for (auto it = first; it != last; ++it) {
            const auto v = http::cookie_value(std::string_view(it->value().data(), it->value().size()),
                                              srv_.cookie_name);
            if (v && http::same_secret(*v, srv_.session)) return true;
        }
        return false;
    }

    static std::string quoted(const std::string& s) {
        // Drops unprintable characters, line breaks included, before the method name goes into the
        // answer. The cast is needed because isprint is undefined for negative char values.
        std::string safe;
        for (char c : s)
            if (std::isprint(static_cast<unsigned char>(c))) safe += c;
        return "'" + safe + "'";
    }

    void on_read_error(beast::error_code ec) {
        // Serves failures of both the head and the body read. The two limits get their own status
        // and must be tested before the category check below, which matches them as well.
        if (ec == bhttp::error::header_limit)
            return send(error_answer(431, "Request Header Fields Too Large", false));
        if (ec == bhttp::error::body_limit)
            return send(error_answer(413, "Payload Too Large", false));
        // The client left, went silent or was cut off, so no answer is tried.
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
            ec == beast::error::timeout || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset || ec == asio::error::eof)
            return close_now();
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category())
            return send(error_answer(400, "Bad request syntax", false));
        close_now();
    }

    // Reads the body of a bridge call, then goes on.
    template <class Next>
    void read_rest(Next next) {
        // True when the head announced no body, for instance Content-Length: 0; next then runs at
        // once.
        if (parser_->is_done()) return next();
        // One deadline for the whole body, not for each piece that arrives.
        stream_.expires_after(BODY_TIMEOUT);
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
        // A request without Origin passes this test and depends on the token alone; one that has
        // it must also match this server.
        const bool origin_ok =
            origin == req.end() ||
            http::origin_allowed(std::string_view(origin->value().data(), origin->value().size()),
                                 srv_.port);

        if (path == "/api/events") {
            if (req.method() != bhttp::verb::get) return send(fault_answer(405, "请求方法错误"));
            // The token comes in the query because a browser's EventSource cannot set request
            // headers; calls below send it in a header.
            const auto token = http::query_param(http::target_query(target), "token");
            if (!origin_ok || !token || !http::same_secret(*token, srv_.backend->token()))
                return send(fault_answer(403, "拒绝访问"));
            authenticated_ = true;
            return start_events();
        }
        if (path.substr(0, 10) == "/api/call/") {
            if (req.method() != bhttp::verb::post) return send(fault_answer(405, "请求方法错误"));
            const auto token = req.find("X-Ostrel-Token");
            if (!origin_ok || token == req.end() ||
                !http::same_secret(std::string_view(token->value().data(), token->value().size()),
                                   srv_.backend->token()))
                return send(fault_answer(403, "拒绝访问"));
            // Set before the body is read, so a later 400 or 413 carries the cookie too.
            authenticated_ = true;
            // "/api/call/" is 10 characters long; what follows is the operation's name, so
            // "/api/call/list%5Fprojects" gives "list_projects".
            std::string op = http::percent_decode(path.substr(10));
            return read_rest([self = shared_from_this(), op = std::move(op)] { self->start_call(op); });
        }
        send(fault_answer(404, "没有这个接口"));
    }

    // The body is read on the call's own thread, never on a serving one, so
    // the page's requests are answered meanwhile; reading stops when the
    // client has gone or the application closes.
    void start_call(const std::string& op) {
        std::string body = std::move(parser_->get().body());
        parser_->get().body().clear();
        stream_.expires_never();  // a call may run for minutes
        watch_client();
        Backend* backend = srv_.backend;
        auto self = shared_from_this();
        const bool started = srv_.calls.spawn([self, backend, op, body = std::move(body)] {
            Answer a;
            json args;
            bool read = false;
            try {
                args = read_json(body, JSON_DEPTH_LIMIT,
                                 [&] { return !self->client_gone_ && !backend->closing && !self->srv_.stopping; });
                read = args.is_array();
            } catch (const std::exception&) {
            }
            if (!read) {
                a = fault_answer(400, "请求格式错误：参数应为 JSON 数组");
            } else {
                try {
                    a = json_answer(200, json{{"result", call_operation(*backend, op, args)}});
                } catch (const std::exception& e) {
                    a = fault_answer(200, e.what());
                } catch (...) {
                    a = fault_answer(200, "未知错误");
                }
            }
            asio::post(self->executor(), [self, a = std::make_shared<Answer>(std::move(a))]() mutable {
                self->send(std::move(*a));
            });
        });
        if (!started) send(fault_answer(503, "程序正在退出"));
    }

    // While a call runs, a read tells when its client goes away (it sends
    // nothing more after its request). Once the answer is out, the read
    // under way serves as the drain's.
    void watch_client() {
        watching_ = true;
        stream_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->watching_ = false;
                                    self->drained_ += n;
                                    if (self->draining_) {
                                        if (ec || self->drained_ > DRAIN_LIMIT) return self->close_now();
                                        return self->drain();
                                    }
                                    if (ec || self->drained_ > DRAIN_LIMIT) {
                                        self->client_gone_ = true;
                                        return;
                                    }
                                    self->watch_client();
                                });
    }

    void start_events() {
        std::string head = media::status_head(200, "OK");
        media::add_header(head, "Content-Type", "text/event-stream; charset=utf-8");
        media::add_header(head, "Cache-Control", "no-store");
        media::add_header(head, "X-Content-Type-Options", "nosniff");
        media::add_header(head, "Set-Cookie", srv_.set_cookie);
        head += "\r\n";
        // Asks the browser to wait 2000 ms before reconnecting, which also applies to streams that
        // enqueue dropped for being too slow.
        head += "retry: 2000\n\n";
        // Lifts the deadline set for the request head; otherwise the read in watch_close would
        // time out on a quiet stream.
        stream_.expires_never();
        // Events can be published from here on, but they reach this stream as posts to the strand
        // on which this function is running, so the head is queued ahead of them. If the hub has
        // closed, add closes this connection and the write below does nothing.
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
        // Only one write may be in flight, or texts could mix on the wire. The front stays in the
        // queue until it is written because the buffer points into it; a deque keeps that
        // reference valid while others are pushed at the back.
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

    // Answers after the token was checked carry the session cookie, which
    // then opens clips, sprites, thumbnails and listings to this page.
    void send(Answer a) {
        if (authenticated_) media::insert_header(a, "Set-Cookie", srv_.set_cookie);
        // Kept in a member because the write refers to head and body until it completes. For the
        // same reason send is called once per connection, on its strand.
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
        // Answers without a file end here, as does a file answer once length has counted down to
        // 0.
        if (!answer_.file || answer_.length == 0) return finish();
        // A length of 150000 goes out as 65536, 65536 and 18928 bytes. Reading goes on from the
        // descriptor's current offset, so that must already stand at the first byte to send.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(answer_.length, CHUNK));
        chunk_.resize(CHUNK);
        ssize_t got;
        do {
            got = ::read(answer_.file.get(), chunk_.data(), want);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return finish();
        answer_.length -= static_cast<std::uint64_t>(got);
        // Renewed for each step: a long clip may take longer than WRITE_TIMEOUT in total, as long
        // as no single chunk does.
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
        draining_ = true;
        if (!watching_) drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    // The client's close arrives as an error too, so this is also
                                    // the normal end.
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
    bool authenticated_ = false;  // the request carried the token
    bool watching_ = false;       // watch_client's read is under way
    bool draining_ = false;       // the answer is out: reads are dropped until the client closes
    std::atomic<bool> client_gone_{false};  // read by the call's thread
};

void EventHub::add(const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> hold(m_);
    // Called on the connection's own strand, so it may close it directly instead of posting.
    if (closed_) {
        c->close_now();
        return;
    }
    // Streams that have ended are swept out here, so pages that reconnect do not make the list
    // grow without end.
    std::erase_if(streams_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    streams_.push_back(c);
}

void EventHub::publish(const std::string& text) {
    // Posting under the lock gives every stream the events in the same order, even with several
    // publishers. post never runs the handler inside the call, so no connection code runs while m_
    // is held.
    std::lock_guard<std::mutex> hold(m_);
    for (const auto& w : streams_)
        if (auto c = w.lock()) asio::post(c->executor(), [c, text] { c->enqueue(text); });
}

void EventHub::close_all() {
    std::lock_guard<std::mutex> hold(m_);
    // Set under the same lock as the list: a stream is either in it and closed below, or arrives
    // later and is closed by add.
    closed_ = true;
    for (const auto& w : streams_)
        if (auto c = w.lock()) asio::post(c->executor(), [c] { c->close_now(); });
    streams_.clear();
}

}  // namespace

void MediaServer::Impl::accept() {
    // Each new socket gets a strand of its own, which then orders all its handlers. One accept is
    // pending at a time, and the handler starts the next.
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
        // Beyond the cap a connection is closed at once: no request of it
        // is read, so no one can make the server hold more than that.
        if (connections.load() < opts.max_connections)
            std::make_shared<Connection>(*this, std::move(socket))->start();
        else
            socket.close(ec);  // ec is not looked at again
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
    // Reports the last error through ec, which it captures by reference, so it must be called
    // before another step overwrites ec.
    auto fail = [&](const char* what) {
        throw std::runtime_error("本地服务无法在 " + s.opts.host + ":" + std::to_string(s.opts.port) +
                                 " 上监听（" + what + "）：" + ec.message());
    };
    s.acceptor.open(endpoint.protocol(), ec);
    if (ec) fail("open");
    // Has an effect only before bind; it lets a restarted server take a fixed port that still has
    // old connections in TIME_WAIT.
    s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    s.acceptor.bind(endpoint, ec);
    if (ec) fail("bind");
    s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fail("listen");
    // Read back because port 0 lets the system choose. The Host and Origin checks and the cookie's
    // name need the real number, e.g. "ostrel_session_51000".
    s.port = s.acceptor.local_endpoint().port();
    s.cookie_name = "ostrel_session_" + std::to_string(s.port);
    // Without Expires or Max-Age, the browser keeps it for its own session only.
    s.set_cookie = s.cookie_name + "=" + s.session + "; Path=/; HttpOnly; SameSite=Strict";
}

void MediaServer::start() {
    Impl& s = *impl_;
    // A second start changes nothing. accept comes before the threads because run() returns at
    // once when the io_context has no work.
    if (!s.pool.empty()) return;
    s.accept();
    const int n = std::max(1, s.opts.threads);
    for (int i = 0; i < n; ++i)
        s.pool.emplace_back([&s] {
            // A failing answer ends its own connection, never the server.
            for (;;) {
                try {
                    // Returns once the destructor stops the io_context. An exception from a
                    // handler leaves run() with the context still usable, so the loop enters it
                    // again.
                    s.ioc.run();
                    return;
                } catch (...) {
                }
            }
        });
}

MediaServer::~MediaServer() {
    Impl& s = *impl_;
    s.stopping = true;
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

void MediaServer::publish(const json& event) {
    // The blank line ends the event. The text must be a single line, since a line break inside it
    // would end the data field early.
    impl_->hub.publish("data: " + media::json_text(event) + "\n\n");
}

}  // namespace ostrel
