// Platform services on Linux: freedesktop.org trash through GIO, the file
// manager through its D-Bus interface or its desktop entry.
#include <gio/gio.h>
#include <gio/gdesktopappinfo.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "core/process.hpp"
#include "webgui/shell/platform.hpp"

namespace ostrel::platform {

namespace {

// Gives back one reference, so it fits only pointers that own one, such as the results of
// g_file_new_for_path and g_bus_get_sync.
struct GObjectDeleter {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
struct GErrorDeleter {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};

// Runs a desktop helper; true when it started and either ended well or was
// still running (a program that stays in front until it is closed).
bool run_quietly(const std::vector<std::string>& argv) {
    try {
        core::ProcessOptions o;
        o.capture_out = false;
        o.capture_err = false;
        o.timeout = std::chrono::seconds(10);
        const auto r = core::run_process(argv, o);
        return r.exit_code == 0 || r.timed_out;
    } catch (...) {
        // A helper that cannot be started ends here as false, so select_file and open_file need no
        // handling of their own for it.
        return false;
    }
}

}  // namespace

fs::path home_dir() {
    // An empty HOME counts as unset; the password database is asked next, and the temporary folder
    // is the last resort.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return fs::temp_directory_path();
}

fs::path app_support_dir() {
    // A relative XDG_DATA_HOME is ignored: "data" gives ~/.local/share/Fennory. The folder is only
    // named here, not created.
    const char* x = std::getenv("XDG_DATA_HOME");
    fs::path base = (x && *x && fs::path(x).is_absolute()) ? fs::path(x)
                                                             : home_dir() / ".local" / "share";
    return base / "Fennory";
}

std::vector<fs::path> system_config_dirs() {
    std::vector<fs::path> dirs;
    const char* x = std::getenv("XDG_CONFIG_DIRS");
    std::string_view rest = x != nullptr ? x : "";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        // Without a colon, find gives npos and substr takes all that is left. "/a:b::/c" yields /a
        // and /c: "b" is relative, and the empty entry is not absolute either.
        const fs::path dir(rest.substr(0, colon));
        // Relative entries are not valid there and are passed over.
        if (dir.is_absolute()) dirs.push_back(dir);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    // Also reached when the variable is set but holds no absolute entry.
    if (dirs.empty()) dirs.emplace_back("/etc/xdg");
    return dirs;
}

void trash(const fs::path& path) {
    std::unique_ptr<GFile, GObjectDeleter> file(g_file_new_for_path(path.c_str()));
    GError* raw = nullptr;
    if (!g_file_trash(file.get(), nullptr, &raw)) {
        // The caller owns the GError; runtime_error copies the message before err frees it.
        std::unique_ptr<GError, GErrorDeleter> err(raw);
        throw std::runtime_error(err ? err->message : "trash failed");
    }
}

namespace {

// The file manager's own D-Bus interface (org.freedesktop.FileManager1):
// `method` ShowFolders or ShowItems with the file's URI. True when a file
// manager answered.
bool ask_file_manager(const char* method, const fs::path& p) {
    GError* raw = nullptr;
    std::unique_ptr<GDBusConnection, GObjectDeleter> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    std::unique_ptr<GError, GErrorDeleter> err(raw);
    if (!bus) return false;
    std::unique_ptr<GFile, GObjectDeleter> f(g_file_new_for_path(p.c_str()));
    std::unique_ptr<char, decltype(&g_free)> uri(g_file_get_uri(f.get()), &g_free);
    const char* uris[] = {uri.get(), nullptr};
    raw = nullptr;
    // A file manager that is installed but not running is started by the
    // bus; without any, the bus answers at once.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        method, g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &raw);
    std::unique_ptr<GError, GErrorDeleter> call_err(raw);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

// This application's own desktop entry, or another that runs this program:
// a folder is never handed to it (it would open a project on the folder).
bool is_ours(GAppInfo* app) {
    const char* id = g_app_info_get_id(app);
    if (id != nullptr && std::string_view(id).rfind("ostrel", 0) == 0) return true;
    const char* exe = g_app_info_get_executable(app);
    if (exe == nullptr) return false;
    const fs::path program(exe);
    if (program.filename() == "ostrel") return true;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    std::unique_ptr<char, decltype(&g_free)> found(g_find_program_in_path(exe), &g_free);
    return !ec && found && fs::equivalent(fs::path(found.get()), self, ec);
}

bool is_file_manager(GAppInfo* app) {
    if (!G_IS_DESKTOP_APP_INFO(app)) return false;
    const char* categories = g_desktop_app_info_get_categories(G_DESKTOP_APP_INFO(app));
    if (categories == nullptr) return false;
    std::string_view rest(categories);
    while (!rest.empty()) {
        const size_t semi = rest.find(';');
        if (rest.substr(0, semi) == "FileManager") return true;
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    }
    return false;
}

// Opens the folder with an installed file manager's desktop entry: the
// default application for folders when it is one, else the first file
// manager that takes folders. Never this application, nor any program that
// merely claims folders (an editor, a disk-usage tool).
bool open_in_file_manager(const fs::path& folder) {
    std::vector<std::unique_ptr<GAppInfo, GObjectDeleter>> candidates;
    if (GAppInfo* d = g_app_info_get_default_for_type("inode/directory", FALSE)) candidates.emplace_back(d);
    GList* all = g_app_info_get_all_for_type("inode/directory");
    for (GList* l = all; l != nullptr; l = l->next) candidates.emplace_back(G_APP_INFO(l->data));
    g_list_free(all);  // the entries' references now belong to `candidates`
    std::unique_ptr<GFile, GObjectDeleter> f(g_file_new_for_path(folder.c_str()));
    for (const auto& app : candidates) {
        if (is_ours(app.get()) || !is_file_manager(app.get())) continue;
        GList files{f.get(), nullptr, nullptr};
        GError* raw = nullptr;
        const bool ok = g_app_info_launch(app.get(), &files, nullptr, &raw);
        std::unique_ptr<GError, GErrorDeleter> err(raw);
        if (ok) return true;
    }
    return false;
}

}  // namespace

bool show_folder(const fs::path& folder) {
    return ask_file_manager("ShowFolders", folder) || open_in_file_manager(folder);
}

bool select_file(const fs::path& file) {
    return ask_file_manager("ShowItems", file) || show_folder(file.parent_path());
}

std::string computer_name() {
    std::array<char, 256> buf{};
    // The zeroed last byte stays out of reach, so even a cut-off name ends in a null.
    if (gethostname(buf.data(), buf.size() - 1) != 0) return "";
    return buf.data();
}

std::string platform_description() {
    utsname u{};
    if (uname(&u) != 0) return "Linux";
    return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

void open_file(const fs::path& file) { run_quietly({"xdg-open", file.string()}); }

}  // namespace ostrel::platform
