// Entry point: `ostrel group ...` runs the engine's front end; otherwise the
// desktop application starts: a window on the page, or, with no display or
// with --browser, the page served to a browser at the address it prints.
// `ostrel FOLDER` shows that folder's project; while an instance with the
// same data folder runs, the folder is handed to it instead.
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
#include <system_error>
#include <vector>

#include "cli/group.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/shell/instance.hpp"
#include "webgui/shell/platform.hpp"
#include "webgui/shell/window.hpp"

namespace {

struct AppArgs {
    bool browser = false;
    bool no_open = false;
    bool help = false;
    bool version = false;
    bool automation = false;
    int port = 0;
    std::vector<std::filesystem::path> folders;  // absolute
};

const char* const USAGE =
    "用法：\n"
    "  ostrel [--browser] [--no-open] [--port N] [--automation] [文件夹...]\n"
    "      打开 Ostrel 窗口；没有图形界面或带 --browser 时，在浏览器中使用\n"
    "      文件夹      打开这个文件夹的项目（没有就新建一个）；Ostrel 已在运行时\n"
    "                  交给正在运行的 Ostrel 打开\n"
    "      --browser   不开窗口，打印页面地址并用默认浏览器打开\n"
    "      --no-open   浏览器模式下不自动打开浏览器\n"
    "      --port N    本地服务使用端口 N（默认由系统分配）\n"
    "      --automation  允许 WebDriver（WebKitWebDriver）操控窗口中的页面，供测试使用\n"
    "      -h, --help  显示本帮助\n"
    "      --version   显示版本\n"
    "  ostrel group 文件夹 [--threshold 阈值] [--json] [--export 输出文件夹 [--mode copy|move]] [--csv 清单文件] [--jobs 并行数]\n"
    "      在终端中分组一个文件夹的视频（详见 ostrel group --help）\n"
    "退出码：0 成功；1 无法启动或交给正在运行的 Ostrel 失败；2 用法错误。\n"
    "手册：man ostrel\n";

// The folder named on the command line, made absolute; nothing (and a
// message) when it is no folder.
std::optional<std::filesystem::path> folder_arg(std::string_view arg, std::string& error) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(arg), ec);
    if (!ec) p = std::filesystem::weakly_canonical(p, ec);
    if (ec || !std::filesystem::is_directory(p, ec)) {
        error = "不是文件夹：" + std::string(arg);
        return std::nullopt;
    }
    return p;
}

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
        } else if (arg == "--version") {
            a.version = true;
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
        } else if (arg.starts_with("-") && arg != "-") {
            error = "未知参数：" + std::string(arg);
            return std::nullopt;
        } else {
            auto folder = folder_arg(arg, error);
            if (!folder) return std::nullopt;
            a.folders.push_back(std::move(*folder));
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

// Hands the command line's folders to a running instance. True when one
// took them (`code` is then the exit code); false when none runs.
bool hand_over_folders(const std::filesystem::path& socket, const AppArgs& args, int& code) {
    bool handed = false;
    code = 0;
    for (const auto& folder : args.folders) {
        std::optional<ostrel::json> answer;
        try {
            answer = ostrel::instance::hand_over(socket, folder);
        } catch (const std::exception& e) {
            std::cerr << e.what() << std::endl;
            code = 1;
            return true;
        }
        if (!answer) return handed;  // none runs: this process starts the application
        handed = true;
        if (answer->contains("error")) {
            std::cerr << (*answer)["error"].get<std::string>() << std::endl;
            code = 1;
        } else {
            std::cout << "已交给正在运行的 Ostrel：" << folder.string() << std::endl;
        }
    }
    return handed;
}

int run_app(const AppArgs& args) {
    const std::filesystem::path socket = ostrel::instance::socket_path(ostrel::platform::app_support_dir());
    if (!args.folders.empty()) {
        int code = 0;
        if (hand_over_folders(socket, args, code)) return code;
    }

    const bool use_window = !args.browser && ostrel::window_available();
    if (!use_window) install_quit_handlers();

    // Declared before the backend so that it outlives it: page calls still
    // running when the backend goes may be waiting on the window.
    std::unique_ptr<ostrel::Window> window;
    ostrel::Backend backend;
    backend.listen("127.0.0.1", args.port);
    const std::string url = backend.page_url();
    for (const auto& folder : args.folders) backend.request_open(folder);

    // Later `ostrel FOLDER` runs hand their folder to this instance; started
    // once the window exists, which it brings to the front. Without the
    // socket the application still works, just not as a single instance.
    std::unique_ptr<ostrel::instance::Listener> listener;
    auto listen_for_folders = [&] {
        try {
            ostrel::Window* shown = window.get();
            listener = ostrel::instance::Listener::start(socket, [&backend, shown](const std::filesystem::path& folder) {
                std::error_code ec;
                if (!folder.is_absolute() || !std::filesystem::is_directory(folder, ec))
                    return ostrel::error_record("不是文件夹：" + folder.string());
                backend.request_open(folder);
                if (shown != nullptr) shown->present();
                return ostrel::ok_record();
            });
        } catch (const std::exception& e) {
            std::cerr << "提示：" << e.what() << "；再次运行 ostrel 文件夹 时会另开一个 Ostrel" << std::endl;
        }
    };

    if (use_window) {
        ostrel::WindowOptions opts;
        opts.url = url;
        opts.automation = args.automation;
        opts.geometry_file = backend.app_support / "window.json";
        window = ostrel::make_window(opts);
        backend.window = window.get();
        backend.start_serving();
        listen_for_folders();
        window->run();
        return 0;
    }

    backend.start_serving();
    listen_for_folders();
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
    if (args->version) {
        std::cout << "ostrel " << OSTREL_VERSION << std::endl;
        return 0;
    }
    try {
        return run_app(*args);
    } catch (const std::exception& e) {
        std::cerr << "Ostrel 无法启动：" << e.what() << std::endl;
        return 1;
    }
}
