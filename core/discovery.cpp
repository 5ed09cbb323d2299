/*
 * Scans a single folder level for clips and works out where resources and external tools live.
 * list_videos and unreadable_entries apply the same case-blind suffix test and then part ways on
 * the entry's status: regular files go to the first, whatever else carries a clip's suffix to the
 * second with a reason. Tool lookup runs from _find_ffmpeg through _find_binary, which starts at
 * _bundle_dir. Nothing is cached, so each call looks at the file system afresh.
 */
#include "core/discovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/errors.hpp"

namespace ostrel::core {

std::string file_suffix(const std::string& name) {
    // Dots before this position are leading ones: ".mp4" has start 1 and its last dot at 0, so no
    // suffix, while "..a.MP4" has start 2 and dot 3 and gives ".MP4".
    const size_t start = name.find_first_not_of('.');
    if (start == std::string::npos) return "";
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < start) return "";
    return name.substr(dot);
}

namespace {

std::string ascii_lower(std::string s) {
    // Bytes outside A to Z stay as they are, so UTF-8 names survive and the locale has no say.
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

std::vector<fs::path> list_videos(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Takes the error of a single entry, which is then skipped instead of ending the whole
        // listing with an exception.
        std::error_code ec;
        // status() follows links: a broken link or a link to a folder is not
        // a regular file.
        if (!fs::is_regular_file(entry.status(ec))) continue;
        std::string name = entry.path().filename().string();
        if (VIDEO_EXTS.count(ascii_lower(file_suffix(name))) == 0) continue;
        names.push_back(std::move(name));
    }
    // Byte order (std::string compares as unsigned char): no natural order,
    // no case folding.
    std::sort(names.begin(), names.end());
    std::vector<fs::path> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(folder / n);
    return out;
}

std::vector<std::pair<fs::path, std::string>> unreadable_entries(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> found;
    std::error_code ec;
    // A failed open or step sets ec and ends the loop without throwing; entries found before a
    // failed step are still returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (VIDEO_EXTS.count(ascii_lower(file_suffix(name))) == 0) continue;
        std::error_code sec;
        const fs::file_status st = it->status(sec);  // follows links
        const char* reason = nullptr;
        // The loop test must come first, since the next branch takes every other error. There
        // symlink_status looks at the entry itself, which tells a dead link from an entry that
        // cannot be examined.
        if (sec == std::errc::too_many_symbolic_link_levels)
            reason = CLIP_LINK_LOOP;
        else if (sec || !fs::exists(st))
            reason = fs::is_symlink(it->symlink_status(sec)) ? CLIP_LINK_BROKEN : CLIP_CANNOT_OPEN;
        else if (fs::is_directory(st))
            reason = CLIP_FOLDER;
        else if (!fs::is_regular_file(st))
            reason = CLIP_NOT_A_FILE;
        if (reason != nullptr) found.emplace_back(name, reason);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::pair<fs::path, std::string>> out;
    for (auto& [name, reason] : found) out.emplace_back(folder / name, std::move(reason));
    return out;
}

fs::path _bundle_dir() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    // canonical needs the target to exist; read_symlink only reads the link's text.
    if (ec) exe = fs::read_symlink("/proc/self/exe", ec);
    fs::path dir = exe.parent_path();
    // Installed tree: PREFIX/bin/ostrel with resources in PREFIX/share/ostrel.
    if (!fs::exists(dir / "web", ec)) {
        // For /usr/bin/ostrel this is /usr/share/ostrel.
        fs::path share = dir.parent_path() / "share" / "ostrel";
        if (fs::exists(share / "web", ec)) {
            fs::path resolved = fs::canonical(share, ec);
            return ec ? share : resolved;
        }
    }
    // Also reached when neither place has "web", so a returned folder is no proof of it.
    return dir;
}

std::string tool_missing_message(const std::string& name) {
    return "找不到 " + name + "。如果是刚把 app 拷到这台电脑，内置的 " + name +
           " 可能被 macOS 拦截，请在终端运行：\n"
           "xattr -dr com.apple.quarantine /你的路径/Ostrel.app";
}

std::string _find_binary(const std::string& name) {
    // 1. The bundled tools folder.
    fs::path bundled = _bundle_dir() / "bin" / name;
    if (exists_following_links(bundled)) return bundled.string();

    // 2. The executable search path: an executable regular file.
    std::string path_var;
    if (const char* p = std::getenv("PATH")) {
        path_var = p;
    } else {
        // Used only when PATH is unset; an empty PATH stays empty and means the current folder.
        path_var = "/bin:/usr/bin";
    }
    std::string_view rest = path_var;
    // Empty segments count as ".": "/a::/b" tries /a, then ".", then /b. The last segment has no
    // colon and is tried before the break.
    for (;;) {
        const size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        fs::path cand = fs::path(dir.empty() ? "." : std::string(dir)) / name;
        std::error_code ec;
        // The file type is tested too because access with X_OK also succeeds on folders that can
        // be entered.
        if (fs::is_regular_file(cand, ec) && ::access(cand.c_str(), X_OK) == 0) return cand.string();
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }

    // 3, 4. The usual places of hand-installed tools.
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"}) {
        fs::path cand = fs::path(dir) / name;
        if (exists_following_links(cand)) return cand.string();
    }
    // Being a ClipError, this is also caught by callers that skip a clip on one.
    throw RuntimeError(tool_missing_message(name));
}

std::string _find_ffmpeg() { return _find_binary("ffmpeg"); }

}  // namespace ostrel::core
