#pragma once
// What the sign-in tests share besides support/test_support.hpp: environment
// variables set for one test, a Backend on temporary folders, the development
// account service as a child process, a tiny loopback HTTP responder with
// canned replies, and keychains for tests.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "webgui/account/keychain.hpp"
#include "webgui/shell/backend.hpp"

namespace ostrel::test {

namespace fs = std::filesystem;

// Sets (or, with nothing, unsets) an environment variable; restores it.
class EnvVar {
public:
    EnvVar(std::string name, std::optional<std::string> value);
    ~EnvVar();
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string read_text(const fs::path& file);
unsigned file_mode(const fs::path& file);  // permission bits

// A Backend whose application data folder, page assets, temporary area and
// settings folder for all users ("xdg") lie in `dir`. Its keychain is
// `keychain`, or one that always fails.
std::unique_ptr<Backend> make_backend(const TempDir& dir,
                                      std::shared_ptr<Keychain> keychain = nullptr);

// A keychain that fails every call, as when no Secret Service is running.
class NoKeychain final : public Keychain {
public:
    std::optional<std::string> find() override { return std::nullopt; }
    bool set(const std::string&) override { return false; }
    bool erase() override { return false; }
};

// The Secret Service keychain under a service name of this test process
// alone, so that tests never meet the application's own item or each other.
std::shared_ptr<Keychain> test_secret_keychain();

// Whether a Secret Service can be written here (probed once per process).
bool secret_service_available();

// Skips the test when no Secret Service is reachable; fails it instead when
// scripts/with-keyring.sh said that one is running.
#define REQUIRE_SECRET_SERVICE()                                                               \
    do {                                                                                       \
        if (!::ostrel::test::secret_service_available()) {                                     \
            if (std::getenv("OSTREL_SECRET_SERVICE") != nullptr)                               \
                FAIL() << "a Secret Service was started but cannot be reached";                \
            GTEST_SKIP() << "no Secret Service reachable (run under scripts/with-keyring.sh)"; \
        }                                                                                      \
    } while (0)

// A child process with its standard output on a pipe; killed and waited for
// at the end.
class Child {
public:
    Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The next line of output, or nothing at its end or after `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    void stop();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// The development account service on a free loopback port.
class DevService {
public:
    explicit DevService(const std::vector<std::string>& args = {});
    const std::string& url() const { return url_; }
    void stop() { child_.stop(); }

private:
    Child child_;
    std::string url_;
};

// One request as the responder saw it.
struct SeenRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    std::optional<std::string> header(const std::string& lower_name) const;
};

// A loopback HTTP server that answers each request with `answer(request)`:
// the whole response text, status line included.
class Responder {
public:
    using Answer = std::function<std::string(const SeenRequest&)>;
    explicit Responder(Answer answer);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    std::string url() const;
    std::vector<SeenRequest> requests() const;

    // A complete response with a status and a body.
    static std::string response(int status, const std::string& body);

private:
    void serve();
    Answer answer_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::vector<SeenRequest> seen_;
    std::thread thread_;
};

// A loopback address where nothing listens.
std::string dead_url();

}  // namespace ostrel::test
