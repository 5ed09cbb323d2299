#pragma once
// The native window that shows the page. One implementation file per
// toolkit (window_gtk.cpp: GTK 3 + WebKit2GTK 4.1).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ostrel {

struct WindowOptions {
    std::string title = "Ostrel";
    std::string url;
    int width = 1140;
    int height = 860;
    int min_width = 860;
    int min_height = 600;
    // Lets a WebDriver (WebKitWebDriver) drive this window's page: the page
    // tests use it to test the application as people see it.
    bool automation = false;
    // Where the window's size and maximised state are kept between starts
    // (empty: not kept).
    std::filesystem::path geometry_file;
};

class Window {
public:
    virtual ~Window() = default;
    // Runs the event loop on the calling (main) thread until the window closes.
    virtual void run() = 0;
    // Folder-choosing dialog, run on the main thread; any thread may call it
    // and waits for the answer. Nothing when cancelled.
    virtual std::optional<std::filesystem::path> pick_folder() = 0;
    // Toggles full screen; false when the toolkit could not do it.
    virtual bool toggle_fullscreen() = 0;
    // Brings the window to the front (a folder was handed to it); any thread.
    virtual void present() {}
};

// Whether a window can be shown here (a display is available and the window
// was built in).
bool window_available();

// Creates the window on the main thread. Throws std::runtime_error when it
// cannot be created.
std::unique_ptr<Window> make_window(const WindowOptions& opts);

}  // namespace ostrel
