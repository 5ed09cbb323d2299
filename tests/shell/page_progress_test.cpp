// Progress from the Backend to the page's hook through the real bridge.js in
// chromium: the test serves a small page with the repository's bridge.js,
// a browser opens it (tests/e2e/fixtures/progress_probe.mjs), and the test
// posts progress once the page's event stream is open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell_support.hpp"

extern char** environ;

namespace ostrel::test {
namespace {

const fs::path E2E_DIR = fs::path(OSTREL_SOURCE_DIR) / "tests" / "e2e";

// A child process with its standard output on a pipe; killed and waited for
// when it goes.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ~Child() {
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of output; nothing at its end or after `seconds` of quiet.
    std::optional<std::string> line(int seconds) {
        for (;;) {
            if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, seconds * 1000) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
};

TEST(PageProgress, BridgeJsHandsProgressToOnProgress) {
    if (!fs::exists(E2E_DIR / "node_modules" / "playwright-core") || !fs::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "page tests need chromium and tests/e2e/node_modules (scripts/install-deps.sh)";

    TempDir tmp;
    fs::create_directories(tmp.path() / "web");
    fs::copy_file(E2E_DIR / "fixtures" / "progress_page.html", tmp.path() / "web" / "index.html");
    fs::copy_file(fs::path(OSTREL_SOURCE_DIR) / "web" / "bridge.js", tmp.path() / "web" / "bridge.js");
    BackendOptions o;
    o.app_support = tmp.path() / "app";
    o.web_dir = tmp.path() / "web";
    o.temp_dir = tmp.path();
    Backend backend(o);
    backend.serve();
    const std::string url = "http://127.0.0.1:" + std::to_string(backend.port) +
                            "/index.html#token=" + backend.token();

    Child probe({"node", (E2E_DIR / "fixtures" / "progress_probe.mjs").string(), url, "2"});
    ASSERT_EQ(probe.line(120), "ready");
    backend._progress("分析画面", 1, 2, "a\"b\\c.mp4");
    backend._progress("扫描新增", 2, 2, "素材 2.mp4");
    const auto report = probe.line(120);
    ASSERT_TRUE(report.has_value());
    const json got = json::parse(*report);
    EXPECT_EQ(got["seen"], json::parse(R"([["分析画面",1,2,"a'b c.mp4"],["扫描新增",2,2,"素材 2.mp4"]])"));
    EXPECT_EQ(got["errors"], json::array());
}

}  // namespace
}  // namespace ostrel::test
