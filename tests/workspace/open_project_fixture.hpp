#pragma once
// A Backend on temporary folders with one project open on an empty source
// folder, driven through the page operation table like the page drives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/test_support.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/shell/operations.hpp"

namespace ostrel::wstest {

namespace fs = std::filesystem;

class OpenProject {
public:
    explicit OpenProject(const std::string& name = "样片", int jobs = 2) {
        for (const char* d : {"app", "web", "tmp", "src"}) fs::create_directories(root / d);
        src = root / "src";
        test::write_text(root / "web" / "index.html", "<!doctype html>");
        BackendOptions o;
        o.app_support = root / "app";
        o.web_dir = root / "web";
        o.temp_dir = root / "tmp";
        o.jobs = jobs;
        b = std::make_unique<Backend>(o);
        const json view = b->create_project(src.string(), name);
        pid = view.at("id").get<std::string>();
        reopen();
    }

    json call(const std::string& op, const json& args = json::array()) {
        return call_operation(*b, op, args);
    }

    // Opens the project again: fields and the fingerprint memory start afresh.
    void reopen() {
        const json r = b->open_project(pid);
        if (r.is_object() && r.contains("error")) throw std::runtime_error(r["error"].get<std::string>());
    }

    fs::path state_file() const { return *b->proj / "state.json"; }
    fs::path lib() const { return b->_lib_dir(); }

    test::TempDir root;
    fs::path src;
    std::unique_ptr<Backend> b;
    std::string pid;
};

// The user's trash for this test process, emptied for each caller: one
// folder for the whole run, since the platform's trash reads its place once.
inline fs::path use_trash() {
    static const test::TempDir data_home;
    static const bool pointed = [] {
        fs::create_directories(data_home / "home");
        ::setenv("HOME", (data_home / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (data_home / "xdg").c_str(), 1);
        return true;
    }();
    (void)pointed;
    const fs::path trash = data_home / "xdg" / "Trash";
    std::error_code ec;
    fs::remove_all(trash, ec);
    fs::create_directories(data_home / "xdg");
    return trash;
}

// The file names of every item of a payload, group by group.
inline std::vector<std::vector<std::string>> board_names(const json& payload) {
    std::vector<std::vector<std::string>> out;
    for (const auto& g : payload.at("groups")) {
        std::vector<std::string> names;
        for (const auto& it : g.at("items")) names.push_back(it.at("id").get<std::string>());
        out.push_back(names);
    }
    return out;
}

// Runs `op` in a child process whose files may grow to `bytes` at most (a
// full disk, in effect: writes beyond it fail with EFBIG), and returns what
// it returned, or {"fault": message} when it threw. The child's memory goes
// with it; what it did on disk stays.
inline json under_file_size_limit(rlim_t bytes, const std::function<json()>& op) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{bytes, bytes};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        std::string out;
        try {
            out = op().dump(-1, ' ', false, json::error_handler_t::replace);
        } catch (const std::exception& e) {
            out = json{{"fault", e.what()}}.dump(-1, ' ', false, json::error_handler_t::replace);
        }
        for (size_t at = 0; at < out.size();) {
            const ssize_t w = ::write(fds[1], out.data() + at, out.size() - at);
            if (w <= 0) break;
            at += static_cast<size_t>(w);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(r));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return json::parse(got);
}

}  // namespace ostrel::wstest
