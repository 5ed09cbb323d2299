// Showing a folder or a file in the desktop's file manager: through the file
// manager's D-Bus interface when one answers there (a private bus with a
// file manager object of the test's own), else through an installed file
// manager's desktop entry; never through this application's own entry,
// also where the desktop names it the default for folders. Each case runs
// the application's code in a program of its own (ostrel_show_probe), with
// its own bus and desktop entries.
#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "tests/shell/shell_support.hpp"
#include "webgui/shell/platform.hpp"

namespace ostrel {
namespace {

using test::TempDir;
using test::write_file;

class SetEnv {
public:
    SetEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~SetEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    SetEnv(const SetEnv&) = delete;
    SetEnv& operator=(const SetEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A session bus of the test's own, which starts no service on demand.
class PrivateBus {
public:
    explicit PrivateBus(const fs::path& dir) {
        write_file(dir / "bus.conf",
                   "<busconfig><type>session</type><listen>unix:dir=" + dir.string() + "</listen>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
        const auto r = core::run_process({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--fork",
                                          "--print-address=1", "--print-pid=1"});
        const std::string& out = r.out;
        const size_t nl = out.find('\n');
        if (r.exit_code != 0 || nl == std::string::npos) throw std::runtime_error("dbus-daemon: " + r.err);
        address = out.substr(0, nl);
        pid = std::stoi(out.substr(nl + 1));
    }
    ~PrivateBus() {
        if (pid > 0) kill(pid, SIGTERM);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    std::string address;
    int pid = 0;
};

// A file manager on that bus: org.freedesktop.FileManager1, recording the
// calls it gets.
class FakeFileManager {
public:
    explicit FakeFileManager(const std::string& address) {
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock<std::mutex> hold(mutex_);
        ready_.wait_for(hold, std::chrono::seconds(10), [&] { return owned_ || failed_; });
    }
    ~FakeFileManager() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;

    bool owned() {
        std::lock_guard<std::mutex> hold(mutex_);
        return owned_;
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> hold(mutex_);
        return calls_;
    }

private:
    static constexpr const char* XML =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='ShowItemProperties'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>";

    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        auto* fm = static_cast<FakeFileManager*>(self);
        GVariant* uris = g_variant_get_child_value(params, 0);
        std::string entry = method;
        gsize n = 0;
        const char** list = g_variant_get_strv(uris, &n);
        for (gsize i = 0; i < n; ++i) entry += std::string(" ") + list[i];
        g_free(list);
        g_variant_unref(uris);
        {
            std::lock_guard<std::mutex> hold(fm->mutex_);
            fm->calls_.push_back(entry);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void run(const std::string& address) {
        GMainContext* ctx = g_main_context_new();
        g_main_context_push_thread_default(ctx);
        GError* err = nullptr;
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        GDBusNodeInfo* node = conn ? g_dbus_node_info_new_for_xml(XML, &err) : nullptr;
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        guint reg = node ? g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                             &vtable, this, nullptr, &err)
                         : 0;
        GVariant* owned = reg ? g_dbus_connection_call_sync(
                                    conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err)
                              : nullptr;
        if (err) g_error_free(err);
        loop_ = g_main_loop_new(ctx, FALSE);
        {
            std::lock_guard<std::mutex> hold(mutex_);
            owned_ = owned != nullptr;
            failed_ = !owned_;
        }
        ready_.notify_all();
        if (owned) {
            g_variant_unref(owned);
            g_main_loop_run(loop_);
        }
        if (reg) g_dbus_connection_unregister_object(conn, reg);
        if (node) g_dbus_node_info_unref(node);
        if (conn) g_object_unref(conn);
        g_main_loop_unref(loop_);
        loop_ = nullptr;
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool owned_ = false, failed_ = false;
    std::vector<std::string> calls_;
};

std::string uri_of(const fs::path& p) {
    GFile* f = g_file_new_for_path(p.c_str());
    char* uri = g_file_get_uri(f);
    std::string out = uri;
    g_free(uri);
    g_object_unref(f);
    return out;
}

// The desktop of one case: its own desktop entries (and nothing of this
// machine's), which of them is the default for folders, and marks that
// say which program was started with which argument.
class Desktop {
public:
    explicit Desktop(const fs::path& root) : root_(root) {
        fs::create_directories(root / "data" / "applications");
        fs::create_directories(root / "none");
        fs::create_directories(root / "config");
    }
    // An entry that takes folders; its program writes its argument to mark NAME.
    void entry(const std::string& id, const std::string& categories, const std::string& exec_name = "") {
        const fs::path prog = root_ / ("run-" + id);
        write_file(prog, "#!/bin/sh\nprintf '%s' \"$1\" > '" + mark(id).string() + "'\n");
        fs::permissions(prog, fs::perms::owner_all);
        write_file(root_ / "data" / "applications" / (id + ".desktop"),
                   "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" +
                       (exec_name.empty() ? prog.string() : exec_name) + " %F\nMimeType=inode/directory;\n" +
                       (categories.empty() ? "" : "Categories=" + categories + ";\n"));
    }
    // The index of the entries' types, as the package system keeps it.
    void index() {
        const auto r = core::run_process({"update-desktop-database", (root_ / "data" / "applications").string()});
        if (r.exit_code != 0) throw std::runtime_error("update-desktop-database: " + r.err);
    }
    void default_for_folders(const std::string& id) {
        write_file(root_ / "config" / "mimeapps.list", "[Default Applications]\ninode/directory=" + id + ".desktop\n");
    }
    fs::path mark(const std::string& id) const { return root_ / ("started-" + id); }
    // What the program of `id` was started with, waiting a little for it.
    std::optional<std::string> started(const std::string& id, int ms = 3000) const {
        for (int waited = 0; waited <= ms; waited += 50) {
            std::error_code ec;
            if (fs::exists(mark(id), ec)) return test::read_file(mark(id));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }
    // The environment of a run of the probe on this desktop and `bus`.
    std::vector<std::unique_ptr<SetEnv>> env(const std::string& bus) const {
        std::vector<std::unique_ptr<SetEnv>> e;
        e.push_back(std::make_unique<SetEnv>("XDG_DATA_HOME", (root_ / "data").string()));
        e.push_back(std::make_unique<SetEnv>("XDG_DATA_DIRS", (root_ / "none").string()));
        e.push_back(std::make_unique<SetEnv>("XDG_CONFIG_HOME", (root_ / "config").string()));
        e.push_back(std::make_unique<SetEnv>("XDG_CONFIG_DIRS", (root_ / "none").string()));
        e.push_back(std::make_unique<SetEnv>("XDG_CURRENT_DESKTOP", "X-Ostrel-Test"));
        e.push_back(std::make_unique<SetEnv>("DBUS_SESSION_BUS_ADDRESS", bus));
        return e;
    }

private:
    fs::path root_;
};

int probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(OSTREL_BINARY_DIR) + "/tests/ostrel_show_probe"};
    argv.insert(argv.end(), args.begin(), args.end());
    core::ProcessOptions o;
    o.timeout = std::chrono::seconds(20);
    return core::run_process(argv, o).exit_code;
}

TEST(FileManager, AskedOverItsBusFirst) {
    TempDir d;
    fs::create_directories(d.path() / "bus");
    fs::create_directories(d.path() / "素材 库");
    PrivateBus bus(d.path() / "bus");
    FakeFileManager fm(bus.address);
    ASSERT_TRUE(fm.owned());
    Desktop desk(d.path() / "desk");
    desk.entry("files", "System;FileManager");
    desk.index();
    desk.default_for_folders("files");
    const auto env = desk.env(bus.address);

    EXPECT_EQ(probe({(d.path() / "素材 库").string()}), 0);
    write_file(d.path() / "素材 库" / "a.mp4", "x");
    EXPECT_EQ(probe({"--select", (d.path() / "素材 库" / "a.mp4").string()}), 0);
    const std::vector<std::string> expected{"ShowFolders " + uri_of(d.path() / "素材 库"),
                                            "ShowItems " + uri_of(d.path() / "素材 库" / "a.mp4")};
    EXPECT_EQ(fm.calls(), expected);
    EXPECT_FALSE(desk.started("files", 300)) << "the desktop entry is not needed then";
}

// Without a file manager on the bus: an installed file manager's entry,
// never this application's own, even where it is the default for folders
// (it claims folders for "Open With"); and with no file manager at all, a
// plain no, which the application turns into its message.
TEST(FileManager, NeverHandsAFolderToThisApplication) {
    TempDir d;
    fs::create_directories(d.path() / "bus");
    fs::create_directories(d.path() / "lib");
    PrivateBus bus(d.path() / "bus");
    struct Case {
        const char* name;
        bool file_manager;   // a file manager's entry is installed
        bool editor;         // an editor that claims folders too
    } cases[] = {{"with a file manager", true, true}, {"with none", false, true}};
    int n = 0;
    for (const auto& c : cases) {
        Desktop desk(d.path() / ("desk" + std::to_string(n++)));
        desk.entry("ostrel", "AudioVideo;Video");
        desk.entry("alias", "AudioVideo", "ostrel");  // another entry that runs a program named ostrel
        if (c.editor) desk.entry("editor", "Development;TextEditor");
        if (c.file_manager) desk.entry("files", "System;FileManager");
        desk.index();
        desk.default_for_folders("ostrel");
        const auto env = desk.env(bus.address);
        EXPECT_EQ(probe({(d.path() / "lib").string()}), c.file_manager ? 0 : 3) << c.name;
        if (c.file_manager) {
            EXPECT_EQ(desk.started("files").value_or("(not started)"), (d.path() / "lib").string()) << c.name;
        }
        EXPECT_FALSE(desk.started("ostrel", c.file_manager ? 300 : 1500)) << c.name << ": handed to this application";
        EXPECT_FALSE(desk.started("editor", 100)) << c.name << ": handed to a program that is no file manager";
    }
    EXPECT_NE(platform::file_manager_missing(d.path() / "lib").find("没有找到可用的文件管理器"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
