#pragma once
// Platform services behind one small interface; one implementation file per
// platform (platform_linux.cpp here).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform {

namespace fs = std::filesystem;

// The user's home folder.
fs::path home_dir();

// The application data folder: $XDG_DATA_HOME/Fennory (default
// ~/.local/share/Fennory); on macOS ~/Library/Application Support/Fennory.
fs::path app_support_dir();

// The folders of settings that apply to every user of this computer, most
// important first: $XDG_CONFIG_DIRS (its absolute entries), default /etc/xdg.
std::vector<fs::path> system_config_dirs();

// Moves a file to the user's trash, recoverable from there.
// Throws std::runtime_error with the system's message on failure.
void trash(const fs::path& path);

// Shows a folder in the file manager. False when no file manager could be
// asked to (none installed, no desktop session).
bool show_folder(const fs::path& folder);

// Shows a file selected in the file manager, or its folder where that is not
// possible. False when neither could be done.
bool select_file(const fs::path& file);

// What the user is told when show_folder or select_file gave false.
inline std::string file_manager_missing(const fs::path& shown) {
    return "无法打开文件管理器（没有找到可用的文件管理器），请自己打开：" + shown.string();
}

// The computer's network name ("" when unknown).
std::string computer_name();

// One line naming the system, its version and the architecture.
std::string platform_description();

// Opens a file with the user's default application for it (a page: the
// default browser); outcome ignored.
void open_file(const fs::path& file);

}  // namespace ostrel::platform
