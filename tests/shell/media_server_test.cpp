// The local server against real requests on loopback: byte ranges, exact
// error answers, path translation, folders, dates, bad requests, a slow
// reader that must not hold up anyone else, the session cookie, what a
// local process without the token can make the server hold, and single
// frames cut out of sprite sheets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "shell_support.hpp"
#include "webgui/shell/http_rules.hpp"
#include "webgui/shell/media_server.hpp"

namespace ostrel::test {
namespace {

// Compared as whole vectors with header_names(), so the order counts too, and an additional header
// such as Set-Cookie on a 206 answer would fail the range test.
const std::string HEAD_NAMES_206[] = {"Server", "Date", "Content-Type", "Accept-Ranges",
                                      "Content-Range", "Content-Length", "Last-Modified"};

class MediaServerTest : public ::testing::Test {
protected:
    // Runs before each case. The files have to be in the work folder, and the cookie has to be
    // fetched from the running server, before a case sends its requests.
    void SetUp() override {
        // Steps of 7 through the 26 letters give A, H, O, V, C and so on, repeating after 26
        // bytes. Neighbouring bytes differ, so a slice that starts one byte early or late does not
        // match.
        for (int i = 0; i < 500; ++i) content_ += static_cast<char>('A' + (i * 7) % 26);
        write_file(s_.work() / "clip.mp4", content_);
        write_file(s_.work() / "empty.mp4", "");
        cookie_ = session_cookie(s_);
    }
    // Requests as the page makes them: with its session cookie.
    Response get(int port, const std::string& target, std::vector<std::string> extra = {}) const {
        // `extra` is a copy, so adding the cookie leaves the caller's list alone. The cookie goes
        // last, after the case's own headers.
        extra.push_back(cookie_);
        // The qualification is needed: inside the class, plain `get` names this member, which
        // hides the free function. Cases that must come without the session call test::get
        // directly for the same reason.
        return test::get(port, target, extra);
    }
    Response request(int port, const std::string& method, const std::string& target,
                     std::vector<std::string> extra = {}, const std::string& body = {}) const {
        extra.push_back(cookie_);
        return test::request(port, method, target, extra, body);
    }
    // Declared first, so it is destroyed last, and the cookie obtained from it in SetUp belongs to
    // this server alone.
    ServedBackend s_;
    std::string content_;
    // The cases strip the first 8 characters, "Cookie: ", when they need the bare pair, so this
    // prefix must keep its exact form.
    std::string cookie_;  // "Cookie: NAME=VALUE"
};

struct RangeRow {
    const char* range;
    int status;
    // Both ends are inclusive, as in Content-Range: 0 to 1 means two bytes.
    long start, end;  // for 206
};

TEST_F(MediaServerTest, RangeTableOnA500ByteFile) {
    // Ends beyond the file are clamped: "-200" asks for the last 200 bytes, 300 to 499, while
    // "-900" exceeds the size and starts at 0, and "100-999" stops at 499. A start of 500 is one
    // past the last byte and gets 416. Several ranges, another unit, a capital B and a reversed
    // pair are also answered with 416 here, not with the whole file.
    const RangeRow rows[] = {
        {"bytes=0-", 206, 0, 499},      {"bytes=0-1", 206, 0, 1},
        {"bytes=-200", 206, 300, 499},  {"bytes=-900", 206, 0, 499},
        {"bytes=100-999", 206, 100, 499}, {"bytes= 10 - 20", 206, 10, 20},
        {"bytes=500-", 416, 0, 0},      {"bytes=-0", 416, 0, 0},
        {"bytes=0-1,5-9", 416, 0, 0},   {"items=0-9", 416, 0, 0},
        {"Bytes=0-9", 416, 0, 0},       {"bytes=-", 416, 0, 0},
        {"bytes=9-3", 416, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.range);
        const Response r = get(s_.port(), "/clip.mp4", {std::string("Range: ") + row.range});
        // An assertion, as the checks below depend on the kind of answer; it ends the test at the
        // first row with a wrong status.
        ASSERT_EQ(r.status, row.status) << r.raw;
        if (row.status == 206) {
            EXPECT_EQ(r.status_line, "HTTP/1.0 206 Partial Content");
            EXPECT_EQ(r.header_names(), std::vector<std::string>(std::begin(HEAD_NAMES_206), std::end(HEAD_NAMES_206)));
            EXPECT_EQ(r.header("Content-Type"), "video/mp4");
            EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
            EXPECT_EQ(r.header("Content-Range"),
                      "bytes " + std::to_string(row.start) + "-" + std::to_string(row.end) + "/500");
            EXPECT_EQ(r.header("Content-Length"), std::to_string(row.end - row.start + 1));
            // The +1 turns the inclusive end into a length: 300 to 499 gives substr(300, 200).
            EXPECT_EQ(r.body, content_.substr(row.start, row.end - row.start + 1));
        } else {
            // A refused range has no body, hence no Content-Type, and Last-Modified is absent as
            // well. Content-Range still tells the client the real size, after the asterisk.
            EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Server", "Date", "Content-Range", "Content-Length"}));
            EXPECT_EQ(r.header("Content-Range"), "bytes */500");
            EXPECT_EQ(r.header("Content-Length"), "0");
            EXPECT_EQ(r.body, "");
        }
    }
}

TEST_F(MediaServerTest, EmptyFileMissingFileAndHeadWithRange) {
    // Even an open range from 0 cannot be met here, since a file of no bytes has no byte 0.
    const Response empty = get(s_.port(), "/empty.mp4", {"Range: bytes=0-"});
    EXPECT_EQ(empty.status, 416);
    EXPECT_EQ(empty.header("Content-Range"), "bytes */0");
    EXPECT_EQ(empty.header("Content-Length"), "0");

    // With or without a Range header the answer is the same 404: a missing file must not turn into
    // a 416.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"Range: bytes=0-1"}, std::vector<std::string>{}}) {
        const Response missing = get(s_.port(), "/nothing.mp4", extra);
        EXPECT_EQ(missing.status_line, "HTTP/1.0 404 File not found");
        EXPECT_NE(missing.body.find("404"), std::string::npos);
    }

    // HEAD goes through the same range handling as GET: status and lengths describe the two bytes,
    // but the body stays empty.
    const Response head = request(s_.port(), "HEAD", "/clip.mp4", {"Range: bytes=0-1"});
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("Content-Range"), "bytes 0-1/500");
    EXPECT_EQ(head.header("Content-Length"), "2");
    EXPECT_EQ(head.body, "");

    const Response whole_head = request(s_.port(), "HEAD", "/clip.mp4");
    EXPECT_EQ(whole_head.status, 200);
    EXPECT_EQ(whole_head.header("Content-Length"), "500");
    EXPECT_EQ(whole_head.body, "");
}

TEST_F(MediaServerTest, WholeFileAnswer) {
    const Response r = get(s_.port(), "/clip.mp4");
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    // Unlike the 206 answer, this one carries no Accept-Ranges; the exact list would fail if one
    // were added.
    EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length", "Last-Modified"}));
    EXPECT_EQ(r.header("Content-Length"), "500");
    EXPECT_EQ(r.body, content_);
    EXPECT_EQ(get(s_.port(), "/app.js").header("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(MediaServerTest, PathsReachTheSameFileAndNeverLeaveTheRoot) {
    write_file(s_.work() / "a b.txt", "blank");
    write_file(s_.tmp.path() / "secret.txt", "secret");  // beside the work folder
    const std::string page = read_file(s_.work() / "index.html");
    // Query and fragment are dropped, "." and doubled slashes collapse, ".." cancels the segment
    // before it even where that folder does not exist, and %69 decodes to "i". The seven spellings
    // therefore name one file.
    for (const char* target : {"/index.html", "/index.html?x=1&y=2", "/index.html#frag", "/./index.html",
                               "//index.html", "/nothing/../index.html", "/%69ndex.html"}) {
        const Response r = get(s_.port(), target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, page) << target;
    }
    EXPECT_EQ(get(s_.port(), "/a%20b.txt").body, "blank");
    EXPECT_EQ(get(s_.port(), "/a%20b.txt", {"Range: bytes=0-0"}).body, "b");
    const std::string root_name = s_.work().filename().string();
    // The dots and the slash are also sent percent-encoded, so a check made before decoding would
    // miss them.
    for (std::string target : {"/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/%2e%2e/secret.txt",
                               "/..%2fsecret.txt", "/../../../../../../secret.txt"}) {
        const Response r = get(s_.port(), target);
        EXPECT_EQ(r.status, 404) << target;
        // The targets contain this word themselves, so the check fails both when the file's
        // content leaks and when the error page repeats the requested path.
        EXPECT_EQ(r.body.find("secret"), std::string::npos);
    }
    // If ".." really climbed out, this path would come back into the work folder and find the
    // page. The 404 shows that the climb itself does not happen.
    EXPECT_EQ(get(s_.port(), "/../" + root_name + "/index.html").status, 404);
    // A trailing slash asks for a folder, so a plain file under that name is not found.
    EXPECT_EQ(get(s_.port(), "/index.html/").status_line, "HTTP/1.0 404 File not found");
    // %00 decodes to a NUL byte, which would end a C string after "a"; the answer is a plain 404.
    EXPECT_EQ(get(s_.port(), "/a%00b").status, 404);
}

TEST_F(MediaServerTest, FolderAnswersIgnoreRange) {
    write_file(s_.work() / "sub" / "x y.jpg", "jpg");
    write_file(s_.work() / "withindex" / "index.htm", "<p>htm</p>");
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"Range: bytes=0-1"}}) {
        // Without the final slash a browser would resolve the listing's relative links against the
        // parent folder, hence the redirect to the slashed address.
        const Response moved = get(s_.port(), "/sub", extra);
        EXPECT_EQ(moved.status_line, "HTTP/1.0 301 Moved Permanently");
        EXPECT_EQ(moved.header_names(), (std::vector<std::string>{"Server", "Date", "Location", "Content-Length"}));
        EXPECT_EQ(moved.header("Location"), "/sub/");
        EXPECT_EQ(moved.header("Content-Length"), "0");
        EXPECT_EQ(moved.body, "");

        const Response listing = get(s_.port(), "/sub/", extra);
        EXPECT_EQ(listing.status, 200);
        // The link must be percent-encoded, since the file name contains a blank.
        EXPECT_NE(listing.body.find("href=\"x%20y.jpg\""), std::string::npos) << listing.body;

        const Response index = get(s_.port(), "/", extra);
        EXPECT_EQ(index.status, 200);
        EXPECT_EQ(index.body, read_file(s_.work() / "index.html"));
    }
    // The slash is put before the query, not at the end of the whole target, and the query
    // survives the redirect.
    EXPECT_EQ(get(s_.port(), "/sub?a=1").header("Location"), "/sub/?a=1");
    // Leading slashes and backslashes would name another host in the address.
    EXPECT_EQ(get(s_.port(), "//sub").header("Location"), "/sub/");
    // The target is a slash, a backslash and a name, followed by "..", so it resolves to the root
    // folder and is redirected for its missing slash. Browsers read a backslash like a slash, so
    // echoing the target would send them to that host; the Location must begin with exactly one
    // slash.
    EXPECT_EQ(get(s_.port(), "/\\evil.example/..").header("Location"), "/evil.example/../");
    EXPECT_EQ(get(s_.port(), "/\\/\\evil.example/../..").header("Location"), "/evil.example/../../");
    EXPECT_EQ(get(s_.port(), "/withindex/").body, "<p>htm</p>");
}

TEST_F(MediaServerTest, IfModifiedSince) {
    const Response first = get(s_.port(), "/clip.mp4");
    const std::string modified = *first.header("Last-Modified");
    const Response same = get(s_.port(), "/clip.mp4", {"If-Modified-Since: " + modified});
    EXPECT_EQ(same.status_line, "HTTP/1.0 304 Not Modified");
    EXPECT_EQ(same.body, "");
    // HTTP dates count whole seconds, so t - 1 is the nearest date before the file's own: the file
    // counts as changed and comes whole. A date an hour later still gives 304.
    const auto t = *http::parse_http_date(modified);
    EXPECT_EQ(get(s_.port(), "/clip.mp4", {"If-Modified-Since: " + http::http_date(t - 1)}).status, 200);
    EXPECT_EQ(get(s_.port(), "/clip.mp4", {"If-Modified-Since: " + http::http_date(t + 3600)}).status, 304);
    // When If-None-Match is present, HTTP has If-Modified-Since ignored, so the matching date no
    // longer yields a 304.
    EXPECT_EQ(get(s_.port(), "/clip.mp4", {"If-Modified-Since: " + modified, "If-None-Match: \"x\""}).status, 200);
    // A date that cannot be parsed counts as if the header were absent.
    EXPECT_EQ(get(s_.port(), "/clip.mp4", {"If-Modified-Since: not a date"}).status, 200);
}

// Sends everything to a file while alive, to check that nothing is written.
class OutputCapture {
public:
    OutputCapture() : file_(std::tmpfile()) {
        // Text buffered earlier must reach the real output before the descriptors are switched, or
        // it would end up in the file and look like output of the case.
        std::fflush(stdout);
        std::fflush(stderr);
        // Duplicates of the real descriptors are the only way back once 1 and 2 point at the file.
        saved_out_ = ::dup(1);
        saved_err_ = ::dup(2);
        ::dup2(::fileno(file_), 1);
        ::dup2(::fileno(file_), 2);
    }
    // Restoring comes first, so that descriptors 1 and 2 do not stay on the file after it is
    // closed.
    ~OutputCapture() { restore(); std::fclose(file_); }
    // Ends the capture: the real output is back before the file is read, so whatever is printed
    // after this call is visible again and not part of the result.
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    void restore() {
        // A negative value marks the output as restored already. This makes the destructor's call
        // harmless after text() has run.
        if (saved_out_ < 0) return;
        // Flushed while 1 and 2 still point at the file; a line left in a stdio buffer would
        // otherwise escape the check and appear on the real output.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_out_, 1);
        ::dup2(saved_err_, 2);
        ::close(saved_out_);
        ::close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }
    std::FILE* file_;
    int saved_out_ = -1, saved_err_ = -1;
};

TEST_F(MediaServerTest, BadRequestsGetStandardAnswersAndNoLog) {
    // Redirecting the process's own descriptors also catches what the server's threads print,
    // since the server runs in this process. GoogleTest's failure messages go to the same stdout,
    // so a failed expectation further down also shows up in the final check's text.
    OutputCapture capture;
    // A correct Host line goes into the requests below that get as far as headers, so that a
    // refusal is due to the defect under test and not to a missing host.
    const std::string host = "Host: " + s_.host() + "\r\n";
    EXPECT_EQ(raw_exchange(s_.port(), "GARBAGE\r\n\r\n").status, 400);
    EXPECT_EQ(raw_exchange(s_.port(), "GET /\r\n\r\n").status, 400);
    EXPECT_EQ(raw_exchange(s_.port(), "GET / HTTP/2.0\r\n" + host + "\r\n").status, 400);
    EXPECT_EQ(raw_exchange(s_.port(), "GET / HTTP/1.1\r\n" + host + "Bad Header\r\n\r\n").status, 400);
    // Too much header data gives 431, and the next line expects the same for an overlong request
    // line.
    EXPECT_EQ(raw_exchange(s_.port(), "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(100000, 'a') + "\r\n\r\n").status, 431);
    EXPECT_EQ(raw_exchange(s_.port(), "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\n" + host + "\r\n").status, 431);
    const Response put = request(s_.port(), "PUT", "/index.html", {}, "x");
    EXPECT_EQ(put.status, 501);
    {
        Client quiet(s_.port());  // connects and sends nothing
        quiet.shutdown_send();
        // Closing the sending side without a byte is no bad request: the server just closes,
        // without an error answer.
        EXPECT_EQ(quiet.receive_all(), "");
    }

    // A client that goes away in the middle of a body.
    std::string big(4u << 20, 'v');
    write_file(s_.work() / "big.mp4", big);
    for (int i = 0; i < 20; ++i) {
        Client c(s_.port());
        // The small buffer and the short read leave nearly all of the 4 MiB unread when the client
        // goes out of scope, so the server meets a closed connection while it is answering.
        c.set_receive_buffer(4096);
        c.send_all("GET /big.mp4 HTTP/1.0\r\n" + host + cookie_ + "\r\n\r\n");
        c.receive_some(100);
    }
    // A client that stops after half a request line.
    {
        Client c(s_.port());
        c.send_all("GET /index.ht");
    }
    // Thousands of requests in a row.
    int ok = 0;
    // Odd rounds ask for the clip and expect 200, even rounds expect 404. The comparison is made
    // before the addition, so each correct answer adds 1.
    for (int i = 0; i < 2000; ++i) ok += get(s_.port(), i % 2 ? "/clip.mp4" : "/nothing").status == (i % 2 ? 200 : 404);
    EXPECT_EQ(ok, 2000);
    EXPECT_EQ(get(s_.port(), "/index.html").status, 200);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(MediaServerTest, SlowReaderHoldsUpNobody) {
    // A large file (sparse, so it costs no disk) and a client that reads
    // only the start of it and then stops reading.
    const fs::path big = s_.work() / "long.mp4";
    {
        const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // 1 GiB is far more than the socket buffers hold, so the server cannot finish sending
        // while the client has stopped reading.
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
        ::close(fd);
    }
    Client slow(s_.port());
    slow.set_receive_buffer(4096);
    slow.send_all("GET /long.mp4 HTTP/1.1\r\nHost: " + s_.host() + "\r\n" + cookie_ + "\r\n\r\n");
    const std::string start = slow.receive_some(1024);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It confirms that the transfer has begun before the others are tried.
    ASSERT_EQ(start.rfind("HTTP/1.0 200 OK", 0), 0u);

    // The three kinds of answer, a page, an API call and a range of the very file being sent
    // slowly, must all get through while that transfer is stuck.
    for (int i = 0; i < 3; ++i) {
        const Response page = get(s_.port(), "/index.html");
        EXPECT_EQ(page.status, 200);
        const Response answer = call(s_, "set_fullscreen", "[false]");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, R"({"result":{"ok":true,"fullscreen":false}})");
        const Response part = get(s_.port(), "/long.mp4", {"Range: bytes=-10"});
        EXPECT_EQ(part.status, 206);
    }
    // The slow reader is still being served.
    EXPECT_FALSE(slow.receive_some(1024).empty());
}

TEST_F(MediaServerTest, OnlyThePageItselfIsServedWithoutTheSession) {
    write_file(s_.work() / "sub" / "x.jpg", "jpg");
    // 8 is the length of "Cookie: ", so this takes the text from there up to the equals sign.
    const std::string name = cookie_.substr(8, cookie_.find('=') - 8);
    const std::string value = cookie_.substr(cookie_.find('=') + 1);
    // Browsers do not keep cookies apart by port, so the port is part of the name. A correct value
    // under a neighbouring port's name must not open this server.
    const std::string other_port = "Cookie: ostrel_session_" + std::to_string(s_.port() + 1) + "=" + value;
    struct Row {
        const char* target;
        int without;  // status without the session
        int with;     // status with it
    };
    // Without the session a missing file gives 403, like an existing one, and /sub gives 403
    // instead of its redirect, so those answers do not reveal what exists. Encoding a letter, %61
    // for "a", does not change which name is looked up.
    const Row rows[] = {
        {"/", 200, 200},          {"/index.html", 200, 200},  {"/%61pp.js", 200, 200},
        {"/clip.mp4", 403, 200},  {"/sub", 403, 301},         {"/sub/", 403, 200},
        {"/sub/x.jpg", 403, 200}, {"/nothing.mp4", 403, 404}, {"/projthumbs/", 403, 404},
        {"/open.html", 404, 404},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        // Four ways to have no session: no cookie, a value of the right length but other
        // characters, the right value with one character too many, and the cookie of another port.
        // The third would pass if only the beginning were compared.
        for (const std::vector<std::string>& refused :
             {std::vector<std::string>{}, {"Cookie: " + name + "=" + std::string(value.size(), '0')},
              {"Cookie: " + name + "=" + value + "0"}, {other_port}}) {
            EXPECT_EQ(test::get(s_.port(), row.target, refused).status, row.without);
            EXPECT_EQ(test::request(s_.port(), "HEAD", row.target, refused).status, row.without);
        }
        EXPECT_EQ(get(s_.port(), row.target).status, row.with);
        // The cookie must also be found between others, as a browser sends them in a single
        // header.
        EXPECT_EQ(test::get(s_.port(), row.target, {"Cookie: a=1; " + cookie_.substr(8) + "; b=2"}).status, row.with);
    }
    // Only answers to the token set the cookie, and it is out of the page's
    // scripts' reach and never sent from another site.
    EXPECT_FALSE(test::request(s_.port(), "POST", "/api/call/set_fullscreen", {}, "[]").header("Set-Cookie"));
    EXPECT_FALSE(test::get(s_.port(), "/index.html").header("Set-Cookie"));
    const auto set = call(s_, "set_fullscreen", "[]").header("Set-Cookie");
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, cookie_.substr(8) + "; Path=/; HttpOnly; SameSite=Strict");
}

// Resident memory of this process (the server runs in it).
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    // The first two fields of statm are the total and the resident size, both in pages. The first
    // is read just to get past it.
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(MediaServerTest, BodiesOfFileRequestsAreNeverKept) {
    // Local processes without the token send page requests with large
    // bodies and keep their connections open.
    constexpr std::size_t BODY = (16u << 20) - 64;
    const std::string body(BODY, 'b');
    const std::string head = "GET /index.html HTTP/1.1\r\nHost: " + s_.host() +
                             "\r\nContent-Length: " + std::to_string(BODY) + "\r\n\r\n";
    // Measured after the shared body string has been built, so its own 16 MiB do not count as
    // growth.
    const std::size_t before = resident_bytes();
    // Holds the clients so that their connections are still open when the memory is measured; a
    // client local to the loop would have closed by then.
    std::vector<std::unique_ptr<Client>> clients;
    // 24 bodies of just under 16 MiB would come to almost 384 MiB if they were kept, far above the
    // 64 MiB allowed below.
    for (int i = 0; i < 24; ++i) {
        auto c = std::make_unique<Client>(s_.port(), 10);
        if (c->send_all(head)) c->send_all(body);  // refused or dropped: both fine
        clients.push_back(std::move(c));
    }
    // The minimum is there for the case that memory shrank meanwhile: a plain unsigned subtraction
    // would wrap round to a huge figure.
    const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
    std::printf("resident memory grew by %.1f MiB over 24 requests with 16 MiB bodies\n",
                static_cast<double>(grown) / (1 << 20));
#ifndef __SANITIZE_ADDRESS__
    // (Under AddressSanitizer freed memory stays resident in its quarantine,
    // so the figure says nothing there.)
    EXPECT_LT(grown, std::size_t{64} << 20);
#endif
    clients.clear();
    EXPECT_EQ(get(s_.port(), "/clip.mp4").body, content_);
}

// A JPEG strip of `count` frames side by side, `fw` × `fh` each, as sprite
// sheets are (4:2:0); frame i is filled with red 20·i.
std::string strip_jpeg(int count, int fw, int fh) {
    std::vector<unsigned char> rgb(static_cast<size_t>(count * fw * fh * 3));
    for (int y = 0; y < fh; ++y)
        for (int x = 0; x < count * fw; ++x) {
            unsigned char* p = &rgb[static_cast<size_t>((y * count * fw + x) * 3)];
            // The integer division gives the frame's number, so column 239 of 240-wide frames is
            // still frame 0 and column 240 is frame 1. With twelve frames the highest red is 220;
            // a fourteenth frame would need 260 and no longer fit the byte.
            p[0] = static_cast<unsigned char>(20 * (x / fw));
            p[1] = 90;
            p[2] = 160;
        }
    tjhandle h = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // `out` starts as null, so TurboJPEG allocates the buffer itself and it must be released with
    // tjFree, after the copy. The pitch of 0 stands for tightly packed rows.
    EXPECT_EQ(tjCompress2(h, rgb.data(), count * fw, 0, fh, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0), 0);
    std::string jpeg(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(h);
    return jpeg;
}

// Width, height and mean red of a JPEG image; nothing when it is none.
std::optional<std::array<double, 3>> jpeg_red(const std::string& jpeg) {
    tjhandle h = tjInitDecompress();
    auto* src = reinterpret_cast<unsigned char*>(const_cast<char*>(jpeg.data()));
    int w = 0, ht = 0, sub = 0, cs = 0;
    std::optional<std::array<double, 3>> out;
    // The header is read first because the pixel buffer needs the image's size. If either step
    // fails, `out` stays empty, and the handle is still destroyed.
    if (tjDecompressHeader3(h, src, jpeg.size(), &w, &ht, &sub, &cs) == 0) {
        std::vector<unsigned char> rgb(static_cast<size_t>(w * ht * 3));
        if (tjDecompress2(h, src, jpeg.size(), rgb.data(), w, 0, ht, TJPF_RGB, 0) == 0) {
            double red = 0;
            for (size_t i = 0; i < rgb.size(); i += 3) red += rgb[i];
            out = std::array<double, 3>{double(w), double(ht), red / (w * ht)};
        }
    }
    tjDestroy(h);
    return out;
}

TEST_F(MediaServerTest, OneFrameOfASpriteSheet) {
    // With 4:2:0 sampling a JPEG is built of 16 by 16 pixel blocks. 240 is 15 blocks, so every
    // frame of this strip starts on a block edge.
    write_file(s_.work() / "strip.jpg", strip_jpeg(12, 240, 135));
    // 100 is no multiple of 16, so frame 1 starts inside a block; the table expects a 404 for it.
    write_file(s_.work() / "odd.jpg", strip_jpeg(3, 100, 60));  // frames off the JPEG's block columns
    const std::string whole = get(s_.port(), "/strip.jpg").body;
    struct Row {
        const char* target;
        int status;
        int frame;  // the frame served, or -1 for the whole file as it is
    };
    // Both parameters are needed, in either order, as plain numbers with frame below of: 12 of 12
    // is already out. Seven frames do not divide the width of 2880 evenly. For the clip, which is
    // no picture, the parameters are ignored and the file comes whole.
    const Row rows[] = {
        {"/strip.jpg?frame=3&of=12", 200, 3}, {"/strip.jpg?frame=0&of=12", 200, 0},
        {"/strip.jpg?of=12&frame=11", 200, 11}, {"/strip.jpg?frame=12&of=12", 404, 0},
        {"/strip.jpg?frame=0&of=7", 404, 0},    {"/strip.jpg?frame=1", 404, 0},
        {"/strip.jpg?of=12", 404, 0},           {"/strip.jpg?frame=-1&of=12", 404, 0},
        {"/strip.jpg?frame=1x&of=12", 404, 0},  {"/odd.jpg?frame=1&of=3", 404, 0},
        {"/strip.jpg", 200, -1},                {"/clip.mp4?frame=1&of=2", 200, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        const Response r = get(s_.port(), row.target);
        ASSERT_EQ(r.status, row.status);
        if (row.status != 200) continue;
        if (row.frame < 0) {
            EXPECT_EQ(r.body, std::string(row.target).starts_with("/clip") ? content_ : whole);
            continue;
        }
        EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        // HEAD must announce the size of the cut frame, not that of the whole sheet.
        EXPECT_EQ(request(s_.port(), "HEAD", row.target).header("Content-Length"), std::to_string(r.body.size()));
        const auto img = jpeg_red(r.body);
        ASSERT_TRUE(img);
        EXPECT_EQ((*img)[0], 240);
        EXPECT_EQ((*img)[1], 135);
        // Neighbouring frames are 20 apart in red, so a tolerance of 3 absorbs the JPEG loss but
        // cannot take one frame for another.
        EXPECT_NEAR((*img)[2], 20 * row.frame, 3);
        // One frame of twelve should be far smaller than the sheet; a quarter leaves room for the
        // JPEG headers that do not shrink with the picture.
        EXPECT_LT(r.body.size(), whole.size() / 4);
    }
    // Without the page's session the frames stay closed like the sheet.
    EXPECT_EQ(test::get(s_.port(), "/strip.jpg?frame=3&of=12").status, 403);
}

TEST(MediaServerLimits, ConnectionsAreCappedAndIdleOnesClosedEarly) {
    TempDir tmp;
    write_file(tmp.path() / "index.html", "page");
    ServerOptions o;
    o.root = tmp.path();
    o.max_connections = 8;
    o.header_timeout = std::chrono::milliseconds(500);
    // Makes the page available without a session, because the requests in this case carry no
    // cookie.
    o.public_names = {"index.html"};
    MediaServer server(o, nullptr);
    server.start();
    // Idle connections and one that stops half-way through its request
    // line are closed well before the 30 s they used to be kept.
    {
        Client idle(server.port()), partial(server.port());
        partial.send_all("GET /index.ht");
        EXPECT_TRUE(idle.ends_within(10000));
        EXPECT_TRUE(partial.ends_within(10000));
    }
    // Beyond the cap a connection is closed at once, unread; the ones
    // inside it are served.
    o.header_timeout = std::chrono::minutes(5);
    // The timeout was raised first so that the held connections, which stay silent for a while,
    // are not closed as idle; that would free places and let the ninth client in.
    MediaServer capped(o, nullptr);
    capped.start();
    std::vector<std::unique_ptr<Client>> held;
    // Fills the cap of 8 exactly, so the next client is the first one beyond it.
    for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<Client>(capped.port()));
    Client extra(capped.port(), 10);
    extra.send_all("GET /index.html HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(capped.port()) + "\r\n\r\n");
    EXPECT_EQ(extra.receive_all(), "");
    // This connection has been silent since before the extra one was turned away; its answer shows
    // that it kept its place.
    held[0]->send_all("GET /index.html HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(capped.port()) + "\r\n\r\n");
    EXPECT_EQ(parse_response(held[0]->receive_all()).body, "page");
    // Once they go, new connections are served again.
    held.clear();
    int status = 0;
    // The server notices closed connections in its own time, so a first try may still be refused.
    // The loop pauses 20 ms between tries, about 4 s in all, before the check fails.
    for (int i = 0; i < 200 && status != 200; ++i) {
        status = get(capped.port(), "/index.html").status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace ostrel::test
