// The single-instance socket: a folder handed over reaches the running
// instance's handler and its answer comes back; only one instance owns the
// socket; stale sockets and unsafe folders are handled; other users get no
// answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/unique_fd.hpp"
#include "shell_support.hpp"
#include "webgui/shell/instance.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct Received {
    std::mutex m;
    std::vector<fs::path> folders;
};

instance::Listener::Handler recorder(Received& r) {
    return [&r](const fs::path& folder) {
        std::lock_guard<std::mutex> hold(r.m);
        r.folders.push_back(folder);
        if (folder.filename() == "refused") return error_record("不要这个");
        return ok_record();
    };
}

class InstanceTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path dir() {
        const fs::path d = tmp.path() / "run";
        fs::create_directories(d);
        fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
        return d;
    }
};

TEST_F(InstanceTest, HandsFoldersToTheOneListener) {
    const fs::path sock = dir() / "instance-x.sock";
    EXPECT_FALSE(instance::hand_over(sock, "/some/folder").has_value());  // none runs

    Received got;
    auto first = instance::Listener::start(sock, recorder(got));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fs::status(sock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // A second instance does not take the socket over.
    Received other;
    EXPECT_EQ(instance::Listener::start(sock, recorder(other)), nullptr);

    EXPECT_EQ(instance::hand_over(sock, "/clips/镜头 1"), std::optional<json>(ok_record()));
    EXPECT_EQ(instance::hand_over(sock, "/clips/refused"), std::optional<json>(error_record("不要这个")));
    EXPECT_EQ(got.folders, (std::vector<fs::path>{"/clips/镜头 1", "/clips/refused"}));
    EXPECT_TRUE(other.folders.empty());

    // What is not a request gets an error record and reaches no handler.
    for (const std::string bad : {"not json\n", "{\"open\": 5}\n", "[]\n"}) {
        core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, sock.c_str());
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::write(fd.get(), bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
        char buf[256] = {};
        const ssize_t n = ::read(fd.get(), buf, sizeof(buf) - 1);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0u), "{\"error\":\"无法理解的请求\"}\n") << bad;
    }
    EXPECT_EQ(got.folders.size(), 2u);

    first.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));  // removed on the way out
    EXPECT_FALSE(instance::hand_over(sock, "/x").has_value());
    // Then the next instance owns it.
    EXPECT_NE(instance::Listener::start(sock, recorder(other)), nullptr);
}

TEST_F(InstanceTest, StaleSocketIsReplacedAndUnsafeFoldersRefused) {
    const fs::path sock = dir() / "instance-y.sock";
    {
        // A socket file whose owner is gone, as a killed instance leaves it.
        core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, sock.c_str());
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    ASSERT_TRUE(fs::exists(fs::symlink_status(sock)));
    EXPECT_FALSE(instance::hand_over(sock, "/x").has_value());
    Received got;
    auto listener = instance::Listener::start(sock, recorder(got));
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(instance::hand_over(sock, "/x"), std::optional<json>(ok_record()));

    // A folder that others may enter is never used, by either side.
    const fs::path open_dir = tmp.path() / "shared";
    fs::create_directories(open_dir);
    fs::permissions(open_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    EXPECT_THROW(instance::Listener::start(open_dir / "s.sock", recorder(got)), std::runtime_error);
    EXPECT_FALSE(instance::hand_over(open_dir / "s.sock", "/x").has_value());
    // The same for a link to an owner-only folder.
    fs::create_directory_symlink(sock.parent_path(), tmp.path() / "link");
    EXPECT_THROW(instance::Listener::start(tmp.path() / "link" / "s.sock", recorder(got)), std::runtime_error);
    EXPECT_FALSE(instance::hand_over(tmp.path() / "link" / sock.filename(), "/x").has_value());
}

TEST_F(InstanceTest, AnotherUserGetsNoAnswer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const fs::path sock = dir() / "instance-z.sock";
    Received got;
    auto listener = instance::Listener::start(sock, recorder(got));
    ASSERT_NE(listener, nullptr);
    // Open the way on purpose, so that only the peer check stands.
    fs::permissions(sock.parent_path(), fs::perms::all, fs::perm_options::replace);
    fs::permissions(sock, fs::perms::all, fs::perm_options::replace);
    fs::permissions(tmp.path(), fs::perms::all, fs::perm_options::replace);

    // Everything the child needs is made before fork: it only makes calls.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    static const char req[] = "{\"open\": \"/tmp\"}\n";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGPIPE, SIG_IGN);  // the listener may close before the request is written
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(11);
        (void)!::write(fd, req, sizeof(req) - 1);
        char buf[64];
        _exit(::read(fd, buf, sizeof(buf)) <= 0 ? 0 : 13);  // closed (or reset) without a word
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(got.folders.empty());
}

}  // namespace
}  // namespace ostrel
