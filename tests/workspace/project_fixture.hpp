/*
 * Lets a test run a Backend against folders of its own and reach it both directly and through the
 * operation table. SetUp builds the folder layout and then the Backend; tests then make a source
 * folder, create a project on it and use the returned id to find its stored files. The record
 * builders produce JSON to be written into such files, and ScopedEnv restores the environment
 * variable it changes.
 */
#pragma once
// A Backend on a temporary application data folder, with helpers to make
// source folders, open projects and write the stored files by hand.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "webgui/shell/backend.hpp"
#include "webgui/shell/operations.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::testing_ws {

namespace fs = std::filesystem;

using ScratchDir = test::TempDir;
using test::make_clip;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spill(const fs::path& p, const std::string& bytes) { test::write_text(p, bytes); }

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, since that call may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was not set before is removed again; an empty value would not be the
        // same state.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive this object, as a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

class ProjectFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "web");
        fs::create_directories(root() / "tmp");
        test::write_text(root() / "web" / "index.html", "<!doctype html>");
        BackendOptions opts;
        opts.app_support = root() / "app";
        opts.web_dir = root() / "web";
        opts.temp_dir = root() / "tmp";
        // The app folder is not created above, so the Backend starts with its application data
        // folder missing.
        backend = std::make_unique<Backend>(opts);
    }

    const fs::path& root() const { return scratch.path(); }
    Backend& b() { return *backend; }

    json call(const std::string& name, json args = json::array()) {
        return call_operation(*backend, name, args);
    }

    // A source folder under the scratch folder.
    fs::path folder(const std::string& name) {
        fs::path p = root() / "src" / name;
        fs::create_directories(p);
        return p;
    }

    // Creates a project on `dir` and returns its id.
    std::string create(const fs::path& dir, const json& name = "") {
        json view = call("create_project", {dir.string(), name});
        // A failed creation is recorded but does not stop the test; the caller then gets an empty
        // id.
        EXPECT_TRUE(view.contains("id")) << view.dump();
        return view.value("id", std::string());
    }

    fs::path proj_folder(const std::string& id) { return b().proj_dir() / id; }

    // Declared before backend, so it is destroyed after it and the folders outlast the Backend
    // using them.
    ScratchDir scratch;
    std::unique_ptr<Backend> backend;
};

// A full clip record as ingestion makes it.
inline json clip_record(const std::string& sig, const std::string& rel, bool committed = false,
                        bool is_new = false) {
    json r = json::object();
    r["sig"] = sig;
    r["rel"] = rel;
    r["committed"] = committed;
    r["isNew"] = is_new;
    r["tag"] = "";
    r["prompt"] = "";
    // Half of the 12 columns set below, the middle one.
    r["frame"] = 6;
    r["seconds"] = 4;
    r["cols"] = 12;
    r["aspect"] = 0.5625;
    return r;
}

inline json group_record(const std::string& name, std::vector<std::string> origs) {
    json g = json::object();
    g["name"] = name;
    g["note"] = "";
    g["prompt"] = "";
    g["origs"] = origs;
    return g;
}

}  // namespace ostrel::testing_ws
