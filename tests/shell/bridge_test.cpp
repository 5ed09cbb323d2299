// The page bridge on a real server: who may ask (Host, token, Origin), how
// calls are answered, and progress events on the event stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/discovery.hpp"
#include "core/process.hpp"
#include "shell_support.hpp"
#include "webgui/shell/operations.hpp"

namespace ostrel::test {
namespace {

// Talks HTTP to a live server on the loopback address, with whole requests where only the answer
// matters and raw sockets where bytes or timing do. Two levels of failure are kept apart: a
// request refused by the bridge gets a 4xx status, while one that reaches the operations gets 200
// and a JSON object holding either "result" or "fault". Overlapping work is made with threads.
// Tests about closing keep the server in a unique_ptr, so that they choose the moment it is
// destroyed.
json answer_json(const Response& r) { return json::parse(r.body); }

TEST(Bridge, EveryRequestNeedsThisServersHost) {
    ServedBackend s;
    const std::string port = std::to_string(s.port());
    const std::string token_header = "X-Ostrel-Token: " + s.backend->token();
    const std::string cookie = session_cookie(s);
    struct Row {
        std::string host_line;
        int status;
    };
    const Row rows[] = {
        {"Host: 127.0.0.1:" + port, 200},
        {"Host: localhost:" + port, 200},
        {"Host: evil.example:" + port, 403},
        {"Host: evil.example", 403},
        {"Host: 127.0.0.1:" + std::to_string(s.port() + 1), 403},
        {"Host: 127.0.0.1", 403},
        {"", 403},
        {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example", 403},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host_line);
        // With no Host to send, the line break has to go as well: an empty line would end the
        // headers early and cut off the cookie or token.
        const std::string h = row.host_line.empty() ? "" : row.host_line + "\r\n";
        EXPECT_EQ(raw_exchange(s.port(), "GET /index.html HTTP/1.0\r\n" + h + "\r\n").status, row.status);
        // The cookie is valid in all rows and the clip does not exist, so 404 shows that the
        // request got past the Host check and 403 that it did not.
        EXPECT_EQ(raw_exchange(s.port(), "GET /clip.mp4 HTTP/1.0\r\n" + h + cookie + "\r\nRange: bytes=0-1\r\n\r\n").status,
                  row.status == 200 ? 404 : 403);
        EXPECT_EQ(raw_exchange(s.port(), "POST /api/call/set_fullscreen HTTP/1.0\r\n" + h + token_header +
                                         "\r\nContent-Length: 2\r\n\r\n[]")
                      .status,
                  row.status);
    }
}

TEST(Bridge, CallsNeedTheTokenAndThePagesOrigin) {
    ServedBackend s;
    const std::string origin = "http://127.0.0.1:" + std::to_string(s.port());
    const std::string token = s.backend->token();
    struct Row {
        std::vector<std::string> headers;
        int status;
    };
    // The token alone is enough, but an Origin that is sent must match in scheme, host and port.
    // The wrong tokens cover empty, one character short, one too long, and the right length with
    // other content.
    const Row rows[] = {
        {{"X-Ostrel-Token: " + token}, 200},
        {{"X-Ostrel-Token: " + token, "Origin: " + origin}, 200},
        {{"X-Ostrel-Token: " + token, "Origin: http://localhost:" + std::to_string(s.port())}, 200},
        {{}, 403},
        {{"X-Ostrel-Token: "}, 403},
        {{"X-Ostrel-Token: " + token.substr(1)}, 403},
        {{"X-Ostrel-Token: " + token + "0"}, 403},
        {{"X-Ostrel-Token: " + std::string(token.size(), '0')}, 403},
        {{"X-Ostrel-Token: " + token, "Origin: http://evil.example"}, 403},
        {{"X-Ostrel-Token: " + token, "Origin: null"}, 403},
        {{"X-Ostrel-Token: " + token, "Origin: https://127.0.0.1:" + std::to_string(s.port())}, 403},
    };
    for (const auto& row : rows) {
        const Response r = request(s.port(), "POST", "/api/call/set_fullscreen", row.headers, "[]");
        EXPECT_EQ(r.status, row.status) << testing::PrintToString(row.headers);
        EXPECT_FALSE(r.header("Access-Control-Allow-Origin"));
        if (row.status == 200) {
            EXPECT_EQ(answer_json(r), json::parse(R"({"result":{"ok":true,"fullscreen":false}})"));
        }
    }
    // Never any CORS header, a preflight included.
    for (const Response& r : {request(s.port(), "OPTIONS", "/api/call/list_projects",
                                      {"Origin: http://evil.example", "Access-Control-Request-Method: POST"}),
                              get(s.port(), "/index.html", {"Origin: http://evil.example"})}) {
        // Checking the prefix covers the whole family of headers, not just Allow-Origin.
        for (const auto& name : r.header_names()) EXPECT_EQ(name.rfind("Access-Control", 0), std::string::npos) << name;
    }
}

TEST(Bridge, MalformedCallsAndLimits) {
    ServedBackend s;
    const std::string t = "X-Ostrel-Token: " + s.backend->token();
    // The token is right, so the method alone causes the refusal.
    EXPECT_EQ(get(s.port(), "/api/call/list_projects", {t}).status, 405);
    EXPECT_EQ(request(s.port(), "POST", "/api/other", {t}, "[]").status, 404);
    // Only a JSON array is an argument list. These are nothing at all, a cut-off object, an
    // object, a string, an unclosed array, and an array holding a byte that never occurs in UTF-8.
    for (const char* body : {"", "{", "{}", "\"x\"", "[1,", "[\xff]"}) {
        const Response r = call(s, "set_fullscreen", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_TRUE(answer_json(r).contains("fault")) << body;
    }
    // Nesting beyond any real argument list is refused before an operation sees it.
    EXPECT_EQ(call(s, "set_fullscreen", std::string(10000, '[') + std::string(10000, ']')).status, 400);
    // A body over the cap is refused from its announced length, unread.
    {
        Client c(s.port());
        // 17 MiB are announced but a single byte follows, so the refusal cannot come from counting
        // what arrived.
        c.send_all("POST /api/call/save_state HTTP/1.1\r\nHost: " + s.host() + "\r\n" + t +
                   "\r\nContent-Length: " + std::to_string(17u << 20) + "\r\n\r\n[");
        EXPECT_EQ(parse_response(c.receive_all()).status, 413);
    }
    // ... and from its real length when it comes in chunks.
    {
        Client c(s.port());
        c.send_all("POST /api/call/save_state HTTP/1.1\r\nHost: " + s.host() + "\r\n" + t +
                   "\r\nTransfer-Encoding: chunked\r\n\r\n");
        // 1u << 20 is 1048576 bytes, which is 100000 in hexadecimal, the chunk size announced in
        // the next string. The two must change together.
        const std::string chunk(1u << 20, ' ');
        std::string hex = "100000\r\n";
        bool sent = true;
        // Seventeen chunks add up to 17 MiB. The server may refuse and close before they are all
        // sent, so a failed send only ends the loop, and the answer is read either way.
        for (int i = 0; i < 17 && sent; ++i) sent = c.send_all(hex + chunk + "\r\n");
        EXPECT_EQ(parse_response(c.receive_all()).status, 413);
    }
    // The server still answers.
    EXPECT_EQ(call(s, "set_fullscreen", "[]").status, 200);
}

// Argument lists of megabytes, of the shapes that used to take the reader
// time growing with the square of their size, are read at once, and the
// page's own requests are answered while they are. (The client's 60 s
// receive limit is far above what reading them takes.)
TEST(Bridge, LargeArgumentListsAreReadWhileThePageIsAnswered) {
    ServedBackend s;
    constexpr std::size_t SIZE = 4u << 20;
    // Appends pieces until the text reaches SIZE, so it overshoots by less than one piece plus the
    // closing brackets.
    auto repeat = [](const std::string& open, const std::string& first, const std::string& piece,
                     const std::string& close) {
        std::string t = open + first;
        while (t.size() < SIZE) t += piece;
        return t + close;
    };
    std::string keys = "[{\"k0\":0";
    // Numbered keys keep the members distinct; repeated ones would leave an object with a single
    // entry.
    for (int i = 1; keys.size() < SIZE; ++i) keys += ",\"k" + std::to_string(i) + "\":0";
    keys += "}]";
    const std::string bodies[] = {
        repeat("[", "{}", ",{}", "]"),
        repeat("[[", "{\"id\":\"a.mp4\"}", ",{\"id\":\"a.mp4\"}", "]]"),
        repeat("[", "[]", ",[]", "]"),
        keys,
    };
    const std::string page = read_file(s.work() / "index.html");
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, 20));
        // The thread uses the loop's body by reference, so it has to be joined before the
        // iteration ends.
        std::thread big([&] {
            // An unknown operation does no work of its own, which leaves the reading of the
            // arguments as the load. Answering 200 with a fault also shows that they parsed, since
            // malformed ones get 400.
            const Response r = call(s, "no_such_operation", body);
            EXPECT_EQ(r.status, 200) << r.raw.substr(0, 200);
            EXPECT_NE(r.body.find("没有这个操作"), std::string::npos) << r.raw.substr(0, 200);
        });
        for (int i = 0; i < 5; ++i) EXPECT_EQ(get(s.port(), "/index.html").body, page);
        big.join();
    }
}

// The application closing (Ctrl+C, a termination request) while a call of
// megabytes is being read stops the reading: the server goes at once.
TEST(Bridge, ClosingWhileALargeCallIsReadEndsAtOnce) {
    // Held by pointer so that the server can be destroyed in mid-test while the client's socket
    // stays open.
    auto s = std::make_unique<ServedBackend>();
    std::string body = "[";
    while (body.size() < (8u << 20)) body += body.size() == 1 ? "{}" : ",{}";
    body += "]";
    Client c(s->port());
    ASSERT_TRUE(c.send_all("POST /api/call/no_such_operation HTTP/1.0\r\nHost: " + s->host() +
                           "\r\nX-Ostrel-Token: " + s->backend->token() + "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the body is in and being read
    const auto t0 = std::chrono::steady_clock::now();
    // Destroys the server on this thread, so the time measured is how long closing blocks.
    s.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST(Bridge, EveryPageOperationIsCallable) {
    // No account service is reachable from a test.
    ::setenv("OSTREL_AUTH_URL", "http://127.0.0.1:9", 1);
    ServedBackend s;
    // With an empty list the loop below would pass without checking anything.
    ASSERT_FALSE(page_operations().empty());
    for (const auto& op : page_operations()) {
        SCOPED_TRACE(op.name);
        // No arguments are given, so operations that need some may answer with a fault. That is
        // accepted as long as it is not the one for an unknown name.
        const Response r = call(s, op.name, "[]");
        ASSERT_EQ(r.status, 200) << r.raw;
        const json j = answer_json(r);
        ASSERT_EQ(j.size(), 1u);
        if (j.contains("fault")) {
            EXPECT_TRUE(j["fault"].is_string());
            EXPECT_EQ(j["fault"].get<std::string>().find("没有这个操作"), std::string::npos);
        } else {
            EXPECT_TRUE(j.contains("result"));
        }
    }
    const json unknown = answer_json(call(s, "no_such_operation"));
    EXPECT_NE(unknown.value("fault", "").find("没有这个操作"), std::string::npos);
    // Having no window is an outcome of the operation itself, so the error sits inside "result"
    // and is not a fault.
    EXPECT_TRUE(answer_json(call(s, "pick_folder"))["result"].contains("error"));
}

// Reads one "data: ..." event from an event stream.
json next_event(Client& c, std::string& pending) {
    // The caller keeps pending between calls: one read may bring several events, and what follows
    // the first must be there for the next call.
    pending = c.receive_until("\n\n", pending);
    for (;;) {
        const size_t end = pending.find("\n\n");
        // No complete block came before the reading ended; null then fails the caller's
        // comparison.
        if (end == std::string::npos) return nullptr;
        std::string block = pending.substr(0, end);
        pending.erase(0, end + 2);
        // Blocks without this prefix, such as the comment lines an event stream may carry, are
        // dropped and the search goes on. The 6 is the length of "data: ".
        if (block.rfind("data: ", 0) == 0) return json::parse(block.substr(6));
        pending = c.receive_until("\n\n", pending);
    }
}

TEST(Bridge, ProgressReachesEveryEventStream) {
    ServedBackend s;
    // The token travels in the address because a browser's EventSource cannot set request headers.
    const std::string target = "/api/events?token=" + s.backend->token();
    EXPECT_EQ(get(s.port(), "/api/events?token=wrong").status, 403);
    EXPECT_EQ(get(s.port(), "/api/events").status, 403);
    EXPECT_EQ(get(s.port(), target, {"Origin: http://evil.example"}).status, 403);

    Client a(s.port()), b(s.port());
    std::string pa, pb;
    for (auto* c : {&a, &b}) {
        c->send_all("GET " + target + " HTTP/1.1\r\nHost: " + s.host() + "\r\nAccept: text/event-stream\r\n\r\n");
    }
    // Both streams have answered before any progress is posted, so neither can miss an event by
    // opening late.
    pa = a.receive_until("\r\n\r\n");
    pb = b.receive_until("\r\n\r\n");
    const Response head = parse_response(pa.substr(0, pa.find("\r\n\r\n") + 4));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream; charset=utf-8");
    // The read may have gone past the headers, so only they are cut off (4 is the length of the
    // blank-line mark) and the rest is kept for next_event.
    pa.erase(0, pa.find("\r\n\r\n") + 4);
    pb.erase(0, pb.find("\r\n\r\n") + 4);

    // The name is a"b\c.mp4. The double quote arrives as an apostrophe and the backslash as a
    // space, which gives a'b c.mp4.
    s.backend->_progress("分析画面", 1, 2, "a\"b\\c.mp4");
    s.backend->_progress("扫描新增", 2, 2, "plain.mp4");
    const json want1 = {{"phase", "分析画面"}, {"i", 1}, {"n", 2}, {"name", "a'b c.mp4"}};
    const json want2 = {{"phase", "扫描新增"}, {"i", 2}, {"n", 2}, {"name", "plain.mp4"}};
    EXPECT_EQ(next_event(a, pa), want1);
    EXPECT_EQ(next_event(a, pa), want2);
    EXPECT_EQ(next_event(b, pb), want1);
    EXPECT_EQ(next_event(b, pb), want2);
}

TEST(Bridge, ASlowEventStreamNeverHoldsUpProgress) {
    ServedBackend s;
    Client slow(s.port());
    // A small buffer on a client that stops reading makes the server's side back up early.
    slow.set_receive_buffer(4096);
    slow.send_all("GET /api/events?token=" + s.backend->token() + " HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n");
    ASSERT_NE(slow.receive_until("\r\n\r\n").find("200 OK"), std::string::npos);
    // Far more than the socket buffers hold: every post returns, and the
    // stream that cannot keep up is closed (the page reconnects).
    const std::string long_name(8000, 'x');
    // 5000 events of at least 8000 bytes come to about 40 MB. If posting waited for the reader,
    // this loop would never end.
    for (int i = 1; i <= 5000; ++i) s.backend->_progress("分析画面", i, 5000, long_name);
    EXPECT_EQ(call(s, "set_fullscreen", "[]").status, 200);
}

TEST(Bridge, ACallStillQueuedWhenTheApplicationClosesDoesNotStart) {
    auto s = std::make_unique<ServedBackend>();
    const fs::path src = s->tmp.path() / "src";
    fs::create_directories(src);
    // Real clips, so that an analysis that did start would have something to work on.
    for (const char* look : {"testsrc2", "mandelbrot"})
        core::run_process({core::_find_ffmpeg(), "-v", "error", "-f", "lavfi", "-i",
                           std::string(look) + "=d=2:s=160x90:r=10", (src / (std::string(look) + ".mp4")).string()});
    const json view = s->backend->create_project(src.string(), "p");
    ASSERT_FALSE(s->backend->open_project(view["id"].get<std::string>()).contains("error"));
    // Copied now, because the backend that knows the path is gone when it is checked.
    const fs::path state = *s->backend->proj / "state.json";

    std::unique_lock<std::mutex> running(s->backend->backend_lock);  // an operation under way
    // Runs on its own thread, as the call cannot be answered while the lock is held here.
    std::thread page([&] { call(*s, "analyze"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the call waits for the lock
    // Closing begins with the lock still held, so the queued call has not had its turn yet.
    std::thread closing([&] { s->backend.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Lets the queued call go on after closing has had time to begin. Releasing here also means
    // that the guard's destructor no longer touches the mutex, which goes with the backend.
    running.unlock();
    closing.join();
    page.join();
    EXPECT_FALSE(fs::exists(state));  // the analysis never started
}

}  // namespace
}  // namespace ostrel::test
