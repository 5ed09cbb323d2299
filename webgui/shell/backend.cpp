// Backend construction, the work folder and its links, and the shell's own
// page operations (folder picker, full screen, cancel, progress).
#include "webgui/shell/backend.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/discovery.hpp"
#include "webgui/shell/platform.hpp"
#include "webgui/shell/media_server.hpp"
#include "webgui/shell/window.hpp"

namespace ostrel {

namespace {

std::string random_hex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
        throw std::runtime_error("无法生成随机数");
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned char c : buf) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

fs::path make_work_folder(const fs::path& temp) {
    std::string tmpl = (temp / "lumbra_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("无法在 " + temp.string() + " 中创建工作文件夹：" +
                                 std::generic_category().message(errno));
    return fs::path(buf.data());  // mkdtemp creates it with mode 0700
}

}  // namespace

Backend::Backend(BackendOptions opts)
    : app_support(opts.app_support.empty() ? platform::app_support_dir() : opts.app_support),
      web_dir(opts.web_dir.empty() ? core::_bundle_dir() / "web" : opts.web_dir),
      temp_dir(opts.temp_dir.empty() ? fs::temp_directory_path() : opts.temp_dir),
      jobs(opts.jobs),
      token_(random_hex(16)) {
    work = make_work_folder(temp_dir);
    std::error_code ec;
    if (!fs::is_regular_file(web_dir / "index.html", ec))
        throw std::runtime_error("找不到页面文件：" + (web_dir / "index.html").string());
    fs::copy(web_dir, work, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) throw std::runtime_error("无法复制页面文件到 " + work.string() + "：" + ec.message());
}

Backend::~Backend() {
    // Running page calls stop between clips; the server waits for them.
    cancel_requested = true;
    server_.reset();
    event_sink = nullptr;
}

void Backend::_link(const std::string& name, const fs::path& target) {
    std::error_code ec;
    const fs::path at = work / name;
    auto st = fs::symlink_status(at, ec);
    if (!ec && fs::exists(st)) {
        if (fs::is_directory(st)) return;  // a real folder stays; no link
        if (!fs::remove(at, ec) || ec) return;
    }
    fs::create_directory_symlink(target, at, ec);
}

json Backend::cancel() {
    cancel_requested = true;
    return ok_record();
}

void Backend::_progress(const std::string& phase, int i, int n, const std::string& name) {
    if (!event_sink) return;
    std::string safe = name;
    for (char& c : safe) {
        if (c == '\\') c = ' ';
        else if (c == '"') c = '\'';
    }
    try {
        event_sink(json{{"phase", phase}, {"i", i}, {"n", n}, {"name", safe}});
    } catch (...) {
        // progress is advisory
    }
}

json Backend::pick_folder() {
    // In a browser there is no dialog to show: say so rather than answer as if cancelled.
    if (window == nullptr) return error_record("这里无法打开选择文件夹的对话框，请直接输入文件夹路径");
    auto chosen = window->pick_folder();
    if (!chosen) return nullptr;
    json r;
    r["path"] = chosen->string();
    r["count"] = core::list_videos(*chosen).size();
    r["name"] = chosen->filename().string();
    return r;
}

json Backend::set_fullscreen(const json& on) {
    const bool want = truthy(on);
    if (want != _fs && window != nullptr) {
        try {
            if (window->toggle_fullscreen()) _fs = want;
        } catch (...) {
        }
    }
    return json{{"ok", true}, {"fullscreen", _fs}};
}

void Backend::serve(const std::string& host, int port_wanted) {
    if (server_) throw std::logic_error("serve runs once");
    std::error_code ec;
    fs::create_directories(thumbs_dir(), ec);
    if (ec || !fs::is_directory(thumbs_dir()))
        throw std::runtime_error("无法创建缩略图文件夹 " + thumbs_dir().string() + "：" +
                                 (ec ? ec.message() : std::string("不是文件夹")));
    _link("projthumbs", thumbs_dir());
    ServerOptions opts;
    opts.root = work;
    opts.host = host;
    opts.port = port_wanted;
    server_ = std::make_unique<MediaServer>(std::move(opts), this);
    port = server_->port();
    MediaServer* server = server_.get();
    event_sink = [server](const json& event) { server->publish(event); };
    server_->start();  // page calls may come from here on
}

}  // namespace ostrel
