// The token store: a real Secret Service (skipped when none is reachable),
// no keychain at all, and a keychain service that never answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "account_support.hpp"
#include "webgui/account/account_detail.hpp"

namespace ostrel::test {
namespace {

const json RECORD = {{"access_token", "at_1"},
                     {"refresh_token", "rt_1"},
                     {"expires_at", 1700003600},
                     {"last_verified", 1700000000},
                     {"user", {{"name", "张三"}, {"phone", "138****8000"}}}};

// Sets the process's file-creation mask for one test, so that a file that is
// not created owner-only shows it.
class Umask {
public:
    explicit Umask(mode_t m) : old_(::umask(m)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

TEST(TokenStore, FallbackFileWhenKeychainCannotBeWritten) {
    Umask mask(0);
    TempDir dir;
    auto b = make_backend(dir);  // a keychain that fails every call
    b->_keychain_set(RECORD);
    ASSERT_TRUE(fs::exists(b->auth_token_file()));
    EXPECT_EQ(file_mode(b->auth_token_file()), 0600u);
    EXPECT_EQ(read_text(b->auth_token_file()), dump_file_json(RECORD));
    EXPECT_EQ(b->_keychain_get(), RECORD);

    // An existing file open to others is replaced by an owner-only one.
    write_text(b->auth_token_file(), "{}");
    fs::permissions(b->auth_token_file(), fs::perms(0644));
    json second = RECORD;
    second["access_token"] = "at_2";
    b->_keychain_set(second);
    EXPECT_EQ(file_mode(b->auth_token_file()), 0600u);
    EXPECT_EQ(b->_keychain_get(), second);
    // Nothing but the token file is left in the folder (no temporary files).
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(b->app_support)) entries += e.path() != b->auth_token_file();
    EXPECT_EQ(entries, 0u);

    b->_keychain_delete();
    EXPECT_FALSE(fs::exists(b->auth_token_file()));
    EXPECT_EQ(b->_keychain_get(), std::nullopt);
}

TEST(TokenStore, UnparsableFallbackFileReadsAsNothing) {
    TempDir dir;
    auto b = make_backend(dir);
    for (const char* text : {"{\"access_token\": ", "", "\xff\xfe{}"}) {
        write_text(b->auth_token_file(), text);
        EXPECT_EQ(b->_keychain_get(), std::nullopt) << text;
    }
}

// ---- a real Secret Service ----

class SecretServiceStore : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SECRET_SERVICE();
        kc = test_secret_keychain();
        kc->erase();
        b = make_backend(dir, kc);
    }
    void TearDown() override {
        if (kc) kc->erase();
    }
    TempDir dir;
    std::shared_ptr<Keychain> kc;
    std::unique_ptr<Backend> b;
};

TEST_F(SecretServiceStore, HoldsBase64OfJsonAndRemovesLeftoverFile) {
    write_text(b->auth_token_file(), dump_file_json(json{{"access_token", "old"}}));
    b->_keychain_set(RECORD);
    EXPECT_FALSE(fs::exists(b->auth_token_file()));

    auto data = kc->find();
    ASSERT_TRUE(data);
    auto bytes = account::base64_decode(*data);
    ASSERT_TRUE(bytes) << "not Base64: " << *data;
    EXPECT_EQ(json::parse(*bytes), RECORD);
    EXPECT_EQ(b->_keychain_get(), RECORD);

    json second = RECORD;
    second["user"]["name"] = "李四";
    b->_keychain_set(second);  // replaces the item's data
    EXPECT_EQ(b->_keychain_get(), second);
}

TEST_F(SecretServiceStore, KeychainWinsOverFallbackFile) {
    b->_keychain_set(RECORD);
    write_text(b->auth_token_file(), dump_file_json(json{{"access_token", "from-file"}}));
    EXPECT_EQ(b->_keychain_get(), RECORD);
}

TEST_F(SecretServiceStore, UnusableItemFallsBackToFile) {
    const json file_record = {{"access_token", "from-file"}};
    const std::string padded = "  " + account::base64_encode(RECORD.dump()) + "\n";
    struct Case {
        const char* name;
        std::string data;
        bool readable;
    } cases[] = {
        {"not Base64", "not base64!", false},
        {"Base64 with a stray character", account::base64_encode(RECORD.dump()) + "*", false},
        {"empty", "", false},
        {"blanks only", " \n ", false},
        {"not UTF-8", account::base64_encode("\xff\xfe{}"), false},
        {"not JSON", account::base64_encode("hello"), false},
        {"blanks around valid data", padded, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(kc->set(c.data));
        fs::remove(b->auth_token_file());
        EXPECT_EQ(b->_keychain_get(), c.readable ? std::optional<json>(RECORD) : std::nullopt);
        write_text(b->auth_token_file(), dump_file_json(file_record));
        EXPECT_EQ(b->_keychain_get(), c.readable ? RECORD : file_record);
    }
}

TEST_F(SecretServiceStore, DeleteRemovesItemAndFile) {
    b->_keychain_set(RECORD);
    write_text(b->auth_token_file(), dump_file_json(RECORD));
    b->_keychain_delete();
    EXPECT_EQ(kc->find(), std::nullopt);
    EXPECT_FALSE(fs::exists(b->auth_token_file()));
    EXPECT_EQ(b->_keychain_get(), std::nullopt);
    b->_keychain_delete();  // nothing left to delete: no failure
}

// ---- no Secret Service, and one that never answers ----
//
// The session bus address is read once per process, so each case runs in a
// fresh process of its own (a death test in the "threadsafe" style re-runs
// this test binary), with the address pointing at nothing or at a socket that
// accepts connections and never says a word. The child reports on stderr and
// ends with status 0 when every check held.

#define CHILD_CHECK(cond)                                                    \
    do {                                                                     \
        if (!(cond)) {                                                       \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            ok = false;                                                      \
        }                                                                    \
    } while (0)

long long ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
}

[[noreturn]] void store_without_answering_service(bool silent_peer) {
    bool ok = true;
    int exit_code = 1;
    {
        TempDir dir;
        const fs::path sock = dir / "bus";
        int listener = -1;
        if (silent_peer) {
            // Accepts connections into its backlog and never answers.
            listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
            CHILD_CHECK(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
            CHILD_CHECK(::listen(listener, 16) == 0);
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sock.string()).c_str(), 1);
        Umask mask(0);
        auto b = make_backend(dir, make_platform_keychain("app.ostrel.desktop.test-child.auth"));

        auto t = std::chrono::steady_clock::now();
        b->_keychain_set(RECORD);
        const long long set_ms = ms_since(t);
        CHILD_CHECK(fs::exists(b->auth_token_file()));
        CHILD_CHECK(file_mode(b->auth_token_file()) == 0600u);

        t = std::chrono::steady_clock::now();
        CHILD_CHECK(b->_keychain_get() == RECORD);
        const long long get_ms = ms_since(t);

        t = std::chrono::steady_clock::now();
        b->_keychain_delete();
        const long long delete_ms = ms_since(t);
        CHILD_CHECK(!fs::exists(b->auth_token_file()));
        std::fprintf(stderr, "set %lld ms, get %lld ms, delete %lld ms\n", set_ms, get_ms,
                     delete_ms);
        // Far below the 25 s a D-Bus call waits by default. A silent peer
        // holds the first call until the time limit gives it up.
        for (long long took : {set_ms, get_ms, delete_ms}) CHILD_CHECK(took < 15000);
        if (silent_peer) CHILD_CHECK(set_ms >= 2500);
        b.reset();
        if (listener >= 0) ::close(listener);
        if (ok) {
            std::fprintf(stderr, "fallback ok\n");
            exit_code = 0;
        }
    }
    std::exit(exit_code);
}

TEST(TokenStoreWithoutService, NoBusFallsBackToFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(store_without_answering_service(false), ::testing::ExitedWithCode(0), "fallback ok");
}

TEST(TokenStoreWithoutService, SilentServiceIsGivenUpAfterTimeLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(store_without_answering_service(true), ::testing::ExitedWithCode(0), "fallback ok");
}

}  // namespace
}  // namespace ostrel::test
