// Entry point: `ostrel group ...` runs the engine's front end; otherwise the
// desktop application starts: a window on the page, or, with no display or
// with --browser, the page served to a browser at the address it prints.
#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/group.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/shell/platform.hpp"
#include "webgui/shell/window.hpp"

namespace {

struct AppArgs {
    bool browser = false;
    bool no_open = false;
    bool help = false;
    bool automation = false;
    int port = 0;
};

const char* const USAGE =
    "用法：\n"
    "  ostrel [--browser] [--no-open] [--port N]\n"
    "      打开 Ostrel 窗口；没有图形界面或带 --browser 时，在浏览器中使用\n"
    "      --browser   不开窗口，打印页面地址并用默认浏览器打开\n"
    "      --no-open   浏览器模式下不自动打开浏览器\n"
    "      --port N    本地服务使用端口 N（默认由系统分配）\n"
    "      --automation  允许 WebDriver（WebKitWebDriver）操控窗口中的页面，供测试使用\n"
    "  ostrel group DIR [--threshold T] [--json] [--export OUT --mode copy|move] [--jobs N]\n"
    "      在终端中分组一个文件夹的视频\n";

std::optional<AppArgs> parse_args(int argc, char** argv, std::string& error) {
    AppArgs a;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--browser") {
            a.browser = true;
        } else if (arg == "--no-open") {
            a.no_open = true;
        } else if (arg == "--automation") {
            a.automation = true;
        } else if (arg == "-h" || arg == "--help") {
            a.help = true;
        } else if (arg == "--port" || arg.substr(0, 7) == "--port=") {
            std::string_view value;
            if (arg == "--port") {
                if (i + 1 >= argc) {
                    error = "--port 需要一个端口号";
                    return std::nullopt;
                }
                value = argv[++i];
            } else {
                value = arg.substr(7);
            }
            int port = -1;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
                error = "无效的端口号：" + std::string(value);
                return std::nullopt;
            }
            a.port = port;
        } else {
            error = "未知参数：" + std::string(arg);
            return std::nullopt;
        }
    }
    return a;
}

// Ctrl+C and termination requests in browser mode: the handler only posts a
// semaphore; the main thread waits on it and then returns normally, so every
// destructor runs (page calls are asked to stop and are waited for).
sem_t g_quit;

void on_quit_signal(int) { sem_post(&g_quit); }

void install_quit_handlers() {
    sem_init(&g_quit, 0, 0);
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void wait_for_quit_signal() {
    while (sem_wait(&g_quit) != 0 && errno == EINTR) {
    }
}

int run_app(const AppArgs& args) {
    const bool use_window = !args.browser && ostrel::window_available();
    if (!use_window) install_quit_handlers();

    // Declared before the backend so that it outlives it: page calls still
    // running when the backend goes may be waiting on the window.
    std::unique_ptr<ostrel::Window> window;
    ostrel::Backend backend;
    backend.listen("127.0.0.1", args.port);
    const std::string url = backend.page_url();

    if (use_window) {
        ostrel::WindowOptions opts;
        opts.url = url;
        opts.automation = args.automation;
        window = ostrel::make_window(opts);
        backend.window = window.get();
        backend.start_serving();
        window->run();
        return 0;
    }

    backend.start_serving();
    std::cout << "Ostrel 正在浏览器模式下运行。页面地址：\n" << url << "\n按 Ctrl+C 退出。" << std::endl;
    // The browser gets a launcher file, not the address: a command line is
    // readable by every user of the computer.
    if (!args.no_open) ostrel::platform::open_file(backend.write_launcher());
    wait_for_quit_signal();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "group") == 0)
        return ostrel::cli::run_group_command(argc - 1, argv + 1);

    std::string error;
    const auto args = parse_args(argc, argv, error);
    if (!args) {
        std::cerr << error << "\n\n" << USAGE;
        return 2;
    }
    if (args->help) {
        std::cout << USAGE;
        return 0;
    }
    try {
        return run_app(*args);
    } catch (const std::exception& e) {
        std::cerr << "Ostrel 无法启动：" << e.what() << std::endl;
        return 1;
    }
}
