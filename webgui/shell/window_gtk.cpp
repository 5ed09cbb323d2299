// The window on GTK 3 + WebKit2GTK 4.1: one top-level window with a web
// view on the page's address. GTK lives on the main thread; page calls run
// on worker threads and reach it through jobs on the main context, waiting
// for their answer. Once the window is gone, such jobs answer "nothing".
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "webgui/shell/window.hpp"
#include "webgui/shell/window_geometry.hpp"

namespace ostrel {

namespace {

namespace fs = std::filesystem;

// Whether the machine has a GPU that WebKit can render with (a DRM render node).
bool has_render_node() {
    std::error_code ec;
    for (fs::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

class GtkPageWindow final : public Window {
public:
    explicit GtkPageWindow(const WindowOptions& opts)
        : main_thread_(std::this_thread::get_id()), geometry_file_(opts.geometry_file) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), opts.title.c_str());
        // The size and state the user left the window in last time.
        geometry_ = WindowGeometry{opts.width, opts.height, false};
        if (!geometry_file_.empty())
            if (auto kept = read_window_geometry(geometry_file_, opts.min_width, opts.min_height)) geometry_ = *kept;
        gtk_window_set_default_size(GTK_WINDOW(window_), geometry_.width, geometry_.height);
        if (geometry_.maximized) gtk_window_maximize(GTK_WINDOW(window_));
        GdkGeometry hints{};
        hints.min_width = opts.min_width;
        hints.min_height = opts.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_widget_set_size_request(window_, opts.min_width, opts.min_height);

        WebKitWebContext* context = webkit_web_context_get_default();
        if (opts.automation) {
            // The driver asks for a view when its session starts; it gets
            // this window's own, already showing the page.
            webkit_web_context_set_automation_allowed(context, TRUE);
            g_signal_connect(context, "automation-started",
                             G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                                 g_signal_connect(session, "create-web-view",
                                                  G_CALLBACK(+[](WebKitAutomationSession*, gpointer w) {
                                                      return WEBKIT_WEB_VIEW(static_cast<GtkPageWindow*>(w)->view_);
                                                  }),
                                                  self);
                             }),
                             this);
        }
        view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                        opts.automation ? TRUE : FALSE, nullptr));
        gtk_container_add(GTK_CONTAINER(window_), view_);
        // Without a GPU, WebKit composites through a software GL whose frames
        // reach an X window about once a second: the board would scroll and
        // animate at one frame per second. Painting straight into the window
        // gives steady frames there. With a GPU, compositing stays on.
        if (!has_render_node()) {
            webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_)),
                                                             WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }
        // Closing the page's window (a driver ending its session) closes ours.
        g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                             auto* w = static_cast<GtkPageWindow*>(self);
                             if (w->window_ != nullptr) gtk_widget_destroy(w->window_);
                         }),
                         this);

        // Closing the window lets the page save its last edits first.
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<GtkPageWindow*>(self)->close_after_page();
                             return TRUE;
                         }),
                         this);
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             static_cast<GtkPageWindow*>(self)->on_destroyed();
                         }),
                         this);
        g_signal_connect(window_, "window-state-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* ev, gpointer self) -> gboolean {
                             auto* w = static_cast<GtkPageWindow*>(self);
                             w->fullscreen_ = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                             w->geometry_.maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                             return FALSE;
                         }),
                         this);
        // The size the user gives the window (not the one maximised or full
        // screen gives it), kept when the window closes.
        g_signal_connect(window_, "configure-event",
                         G_CALLBACK(+[](GtkWidget* widget, GdkEventConfigure*, gpointer self) -> gboolean {
                             auto* w = static_cast<GtkPageWindow*>(self);
                             // The state as the window system has it now (the state
                             // event may come after this one).
                             GdkWindow* gw = gtk_widget_get_window(widget);
                             const GdkWindowState state = gw != nullptr ? gdk_window_get_state(gw) : GdkWindowState{};
                             const auto large = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                                                GDK_WINDOW_STATE_TILED;
                             if ((state & large) == 0 && !w->geometry_.maximized && !w->fullscreen_) {
                                 gtk_window_get_size(GTK_WINDOW(widget), &w->geometry_.width, &w->geometry_.height);
                             }
                             return FALSE;
                         }),
                         this);

        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), opts.url.c_str());
        gtk_widget_show_all(window_);
    }

    ~GtkPageWindow() override {
        mark_closed();
        if (window_ != nullptr) gtk_widget_destroy(window_);
        if (close_ask_ != nullptr) g_object_unref(close_ask_);
    }

    void run() override {
        // Ctrl+C or a termination request closes the window like the user would.
        const guint on_int = g_unix_signal_add(SIGINT, &GtkPageWindow::on_signal, this);
        const guint on_term = g_unix_signal_add(SIGTERM, &GtkPageWindow::on_signal, this);
        if (window_ != nullptr) gtk_main();
        g_source_remove(on_int);
        g_source_remove(on_term);
        mark_closed();
        // Jobs queued before the close answer "nothing" now.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    std::optional<fs::path> pick_folder() override {
        auto chosen = on_main<std::optional<fs::path>>([this]() -> std::optional<fs::path> {
            if (window_ == nullptr) return std::nullopt;
            GtkWidget* dialog = gtk_file_chooser_dialog_new(
                "选择文件夹", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
                GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
            gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
            gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
            // Held while the dialog runs: closing the main window destroys it.
            g_object_ref(dialog);
            std::optional<fs::path> result;
            if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
                if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                    result = fs::path(name);
                    g_free(name);
                }
            }
            gtk_widget_destroy(dialog);
            g_object_unref(dialog);
            return result;
        });
        return chosen ? *chosen : std::nullopt;
    }

    bool toggle_fullscreen() override {
        auto done = on_main<bool>([this] {
            if (window_ == nullptr) return false;
            if (fullscreen_) {
                gtk_window_unfullscreen(GTK_WINDOW(window_));
            } else {
                gtk_window_fullscreen(GTK_WINDOW(window_));
            }
            // The state event follows later; the request is what counts here.
            fullscreen_ = !fullscreen_;
            return true;
        });
        return done.value_or(false);
    }

    void present() override {
        on_main<bool>([this] {
            if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
            return true;
        });
    }

private:
    struct Job {
        std::function<void()> fn;
    };

    // Runs `fn` on the main thread and waits for its result; nothing when
    // the window's loop has ended.
    template <class R>
    std::optional<R> on_main(std::function<R()> fn) {
        if (std::this_thread::get_id() == main_thread_) {
            if (closed()) return std::nullopt;
            return fn();
        }
        auto answer = std::make_shared<std::promise<std::optional<R>>>();
        auto future = answer->get_future();
        {
            std::lock_guard<std::mutex> hold(m_);
            if (closed_) return std::nullopt;
            auto job = std::make_unique<Job>();
            job->fn = [this, answer, fn = std::move(fn)] {
                try {
                    answer->set_value(closed() ? std::nullopt : std::optional<R>(fn()));
                } catch (...) {
                    answer->set_value(std::nullopt);
                }
            };
            // Always queued, so it runs on the main thread even before its loop starts.
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                +[](gpointer p) -> gboolean {
                    static_cast<Job*>(p)->fn();
                    return G_SOURCE_REMOVE;
                },
                job.release(), +[](gpointer p) { std::unique_ptr<Job> owned(static_cast<Job*>(p)); });
        }
        try {
            return future.get();
        } catch (const std::future_error&) {
            return std::nullopt;
        }
    }

    bool closed() {
        std::lock_guard<std::mutex> hold(m_);
        return closed_;
    }

    void mark_closed() {
        std::lock_guard<std::mutex> hold(m_);
        closed_ = true;
    }

    void on_destroyed() {
        if (!geometry_file_.empty()) write_window_geometry(geometry_file_, geometry_);
        if (close_timer_ != 0) g_source_remove(std::exchange(close_timer_, 0));
        // A pending question to the page answers now (cancelled), while this
        // object is still alive to hear it.
        if (close_ask_ != nullptr) g_cancellable_cancel(close_ask_);
        window_ = nullptr;
        view_ = nullptr;
        mark_closed();
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    static gboolean on_signal(gpointer self) {
        static_cast<GtkPageWindow*>(self)->close_after_page();
        return G_SOURCE_CONTINUE;
    }

    // Asks the page to finish saving (its ostrelBeforeClose), then closes.
    // A second request, or a page that does not answer in time, closes at once.
    void close_after_page() {
        if (window_ == nullptr) return;
        if (closing_ || view_ == nullptr) return close_now();
        closing_ = true;
        close_ask_ = g_cancellable_new();
        close_timer_ = g_timeout_add_seconds(CLOSE_WAIT_S, +[](gpointer self) -> gboolean {
            auto* w = static_cast<GtkPageWindow*>(self);
            w->close_timer_ = 0;
            w->close_now();
            return G_SOURCE_REMOVE;
        }, this);
        webkit_web_view_call_async_javascript_function(
            WEBKIT_WEB_VIEW(view_), "if (window.ostrelBeforeClose) await window.ostrelBeforeClose();", -1, nullptr,
            nullptr, nullptr, close_ask_,
            +[](GObject* view, GAsyncResult* result, gpointer self) {
                GError* error = nullptr;
                if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
                    g_object_unref(v);
                if (error != nullptr) g_error_free(error);  // the page could not save: close all the same
                static_cast<GtkPageWindow*>(self)->close_now();
            },
            this);
    }

    void close_now() {
        if (close_timer_ != 0) g_source_remove(std::exchange(close_timer_, 0));
        if (window_ != nullptr) gtk_widget_destroy(window_);
    }

    std::thread::id main_thread_;
    fs::path geometry_file_;
    WindowGeometry geometry_;  // main thread only
    GtkWidget* window_ = nullptr;
    GtkWidget* view_ = nullptr;
    bool fullscreen_ = false;  // main thread only
    bool closing_ = false;     // main thread only: the page was asked to save
    guint close_timer_ = 0;
    GCancellable* close_ask_ = nullptr;
    static constexpr guint CLOSE_WAIT_S = 10;
    std::mutex m_;
    bool closed_ = false;
};

}  // namespace

bool window_available() {
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] {
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return;
        // The class name matches the desktop entry (StartupWMClass).
        g_set_prgname("ostrel");
        g_set_application_name("Ostrel");
        available = gtk_init_check(nullptr, nullptr) != FALSE;
    });
    return available;
}

std::unique_ptr<Window> make_window(const WindowOptions& opts) {
    if (!window_available()) throw std::runtime_error("无法打开窗口：没有可用的显示");
    return std::make_unique<GtkPageWindow>(opts);
}

}  // namespace ostrel
