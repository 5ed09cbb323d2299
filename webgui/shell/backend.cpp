// Backend construction, the work folder and its links, and the shell's own
// page operations (folder picker, full screen, cancel, progress).
#include "webgui/shell/backend.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/discovery.hpp"
#include "core/fileio.hpp"
#include "core/unique_fd.hpp"
#include "webgui/shell/http_rules.hpp"
#include "webgui/shell/media_gate.hpp"
#include "webgui/shell/platform.hpp"
#include "webgui/shell/media_server.hpp"
#include "webgui/shell/window.hpp"

namespace ostrel {

namespace {

constexpr const char* LAUNCHER_NAME = "open.html";

// Gives two digits per byte, high half first, so a byte 0xA7 adds "a7" and random_hex(16) makes 32
// characters. When RAND_bytes does not report success it throws, so a buffer of zeros never
// becomes a token.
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
    // mkdtemp writes the chosen name over the six X's in place, so it needs a writable copy that
    // ends in a zero byte.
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
      system_config_dirs(opts.system_config_dirs.empty() ? platform::system_config_dirs()
                                                          : opts.system_config_dirs),
      web_dir(opts.web_dir.empty() ? core::_bundle_dir() / "web" : opts.web_dir),
      temp_dir(opts.temp_dir.empty() ? fs::temp_directory_path() : opts.temp_dir),
      jobs(opts.jobs),
      token_(random_hex(16)) {
    work = make_work_folder(temp_dir);
    std::error_code ec;
    // An error while looking counts as a missing page, and the check comes before the copy so that
    // a wrong web_dir is reported under its own path.
    if (!fs::is_regular_file(web_dir / "index.html", ec))
        throw std::runtime_error("找不到页面文件：" + (web_dir / "index.html").string());
    fs::copy(web_dir, work, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) throw std::runtime_error("无法复制页面文件到 " + work.string() + "：" + ec.message());
}

Backend::~Backend() {
    // Running page calls stop (ffmpeg runs are stopped), queued ones do not
    // start; the server waits for them.
    closing = true;
    cancel_requested = true;
    server_.reset();
    // The sink holds a bare pointer to the server. It is cleared only after the server is gone,
    // because page calls still winding down during the reset may read it.
    event_sink = nullptr;
    // The work folder goes with the application; its links are removed as
    // links, never followed.
    core::remove_tree(work);
}

// Puts a link called `name` into the work folder, replacing a link or plain file already there.
// symlink_status looks at the entry itself, so an old link to a folder counts as a link and is
// replaced, even when its target no longer exists. Failures are not reported to the caller.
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

// The lock covers only the copying of the pointer. A reader keeps the index it got for as long as
// it holds it, even when _publish_media puts a newer one in place meanwhile.
std::shared_ptr<const media::MediaIndex> Backend::media_index() const {
    std::lock_guard<std::mutex> hold(media_lock_);
    return media_index_;
}

// Builds a whole new index aside and swaps it in at the end, so readers see either the old one or
// the new one. With no project open, or a source folder that cannot be resolved, the index carries
// only the thumbnail folder.
void Backend::_publish_media() {
    auto index = std::make_shared<media::MediaIndex>();
    index->thumbs = thumbs_dir();
    if (source && sprites) {
        std::error_code ec;
        const fs::path real = fs::canonical(*source, ec);
        if (!ec) {
            index->source = real;
            index->sprites = *sprites;
            // Each record adds at most two names, its key and its "rel" text: 3 records need room
            // for up to 6.
            index->clips.reserve(meta.size() * 2);
            for (auto it = meta.begin(); it != meta.end(); ++it) {
                index->clips.insert(it.key());
                if (const auto rel = it->find("rel"); rel != it->end() && rel->is_string())
                    index->clips.insert(rel->get<std::string>());
            }
        }
    }
    std::lock_guard<std::mutex> hold(media_lock_);
    media_index_ = std::move(index);
}

// Only notes the request and returns at once; the reply does not mean that the running work has
// stopped.
json Backend::cancel() {
    ++cancel_count;
    cancel_requested = true;
    return ok_record();
}

void Backend::_progress(const std::string& phase, int i, int n, const std::string& name,
                        const core::WorkClock* clock) {
    if (!event_sink) return;
    // Backslashes become blanks and double quotes become single ones in the copy that is sent:
    // a\b"c".mp4 goes out as a b'c'.mp4.
    std::string safe = name;
    for (char& c : safe) {
        if (c == '\\') c = ' ';
        else if (c == '"') c = '\'';
    }
    try {
        json event{{"phase", phase}, {"i", i}, {"n", n}, {"name", safe}};
        if (clock) {
            event["done"] = clock->fraction();
            const auto left = clock->seconds_left();
            event["left"] = left ? json(*left) : json(nullptr);
        }
        event_sink(event);
    } catch (...) {
        // progress is advisory
    }
}

void Backend::request_open(const fs::path& folder) {
    {
        // The folder is queued and the lock released before the event goes out, so a page that
        // answers the event at once finds the folder waiting.
        std::lock_guard<std::mutex> hold(request_lock_);
        requests_.push_back(folder);
    }
    if (!event_sink) return;  // the page asks when it starts
    try {
        event_sink(json{{"open", true}});
    } catch (...) {
        // the page still finds the request when it next starts
    }
}

json Backend::requested_project() {
    std::vector<fs::path> taken;
    {
        std::lock_guard<std::mutex> hold(request_lock_);
        // Taking the whole queue in one swap keeps the lock short while projects are looked up or
        // created. A folder queued during that time stays for the next call.
        taken.swap(requests_);
    }
    json result = nullptr;
    // Every folder gets its project, but only the last result is returned: for A, B, C the page
    // receives C's, even if that is an error record.
    for (const auto& folder : taken) result = _project_for_folder(folder);
    return result;
}

json Backend::pick_folder() {
    // In a browser there is no dialog to show: say so rather than answer as if cancelled.
    if (window == nullptr) return error_record("这里无法打开选择文件夹的对话框，请直接输入文件夹路径");
    auto chosen = window->pick_folder();
    // A null reply means that no folder was chosen, which the page can tell from the error record
    // above.
    if (!chosen) return nullptr;
    json r;
    r["path"] = chosen->string();
    r["count"] = core::list_videos(*chosen).size();
    r["name"] = chosen->filename().string();
    return r;
}

json Backend::set_fullscreen(const json& on) {
    const bool want = truthy(on);
    // The window can only toggle, so a request for the state already set must do nothing or it
    // would reverse it. `_fs` changes only when the toggle reports success; after a failed switch
    // to full screen the reply still says false.
    if (want != _fs && window != nullptr) {
        try {
            if (window->toggle_fullscreen()) _fs = want;
        } catch (...) {
        }
    }
    return json{{"ok", true}, {"fullscreen", _fs}};
}

void Backend::serve(const std::string& host, int port_wanted) {
    listen(host, port_wanted);
    start_serving();
}

void Backend::listen(const std::string& host, int port_wanted) {
    if (server_) throw std::logic_error("serve runs once");
    std::error_code ec;
    fs::create_directories(thumbs_dir(), ec);
    if (ec || !fs::is_directory(thumbs_dir()))
        throw std::runtime_error("无法创建缩略图文件夹 " + thumbs_dir().string() + "：" +
                                 (ec ? ec.message() : std::string("不是文件夹")));
    // The thumbnail folder lies outside the work folder that is served, and this link makes it
    // reachable there.
    _link("projthumbs", thumbs_dir());
    ServerOptions opts;
    opts.root = work;
    opts.host = host;
    opts.port = port_wanted;
    // The page's own assets are what was copied from the page folder.
    for (const auto& entry : fs::directory_iterator(web_dir, ec))
        opts.public_names.push_back(entry.path().filename().string());
    // The launcher page contains the token, so its name is kept from being served.
    opts.hidden_names = {LAUNCHER_NAME};
    // The server asks through this callback instead of holding one index, so later calls of
    // _publish_media reach it.
    opts.media = [this] { return media_index(); };
    _publish_media();
    server_ = std::make_unique<MediaServer>(std::move(opts), this);
    // The port is read back from the server because port_wanted may be 0, its default.
    port = server_->port();
    MediaServer* server = server_.get();
    event_sink = [server](const json& event) { server->publish(event); };
}

void Backend::start_serving() {
    if (!server_) throw std::logic_error("listen comes first");
    server_->start();  // page calls may come from here on
}

std::string Backend::page_url() const {
    // The token sits after the "#", a part of the address that browsers do not send in their
    // requests.
    return "http://127.0.0.1:" + std::to_string(port) + "/index.html#token=" + token_;
}

fs::path Backend::write_launcher() const {
    const fs::path file = work / LAUNCHER_NAME;
    // The address goes into quoted HTML attributes below, so it is escaped first.
    const std::string url = http::html_escape(page_url());
    const std::string page =
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Ostrel</title>\n"
        "<meta name=\"referrer\" content=\"no-referrer\">\n"
        "<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">\n"
        "</head><body><p><a href=\"" + url + "\">打开 Ostrel</a></p></body></html>\n";
    // Owner-only from its creation, in the owner-only work folder.
    core::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error("无法写入 " + file.string() + "：" + std::generic_category().message(errno));
    ::fchmod(fd.get(), 0600);
    size_t done = 0;
    // A write may take only part of the page: if 200 of 500 bytes go out, the next round starts at
    // 200 with 300 left. An interrupted call is repeated, while a result of 0 counts as failure so
    // that the loop cannot run for ever.
    while (done < page.size()) {
        const ssize_t n = ::write(fd.get(), page.data() + done, page.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("无法写入 " + file.string() + "：" + std::generic_category().message(errno));
        done += static_cast<size_t>(n);
    }
    return file;
}

}  // namespace ostrel
