// The static-file answers of the local server and its small error and JSON
// answers; nothing here touches a connection.
#include "webgui/shell/file_answers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "webgui/shell/http_rules.hpp"

namespace ostrel::media {

using core::UniqueFd;

namespace {

constexpr const char* SERVER_NAME = "Ostrel";

// Opens a regular file for reading without blocking on special files;
// unless `follow`, a link in its last place is refused.
UniqueFd open_regular(const std::string& path, struct stat& st, bool follow = true) {
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer, and O_NOCTTY
    // keeps a terminal device from becoming the process's controlling terminal. O_NOFOLLOW looks
    // at the last part of the path only, so links among the folders above it are still followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW)));
    if (!fd) return {};
    // The type is checked on the opened descriptor rather than on the path, so the file that was
    // checked is the file that is read even if the name is replaced meanwhile. `st` can be relied
    // on only when a descriptor comes back; callers take size and modification time from it.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // Back to blocking reads: regular files never block for long.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Joins by plain text and adds a slash only where one is missing, so root "/" with part "a" gives
// "/a", not "//a". The path class's own "/" operator would behave differently: a part that starts
// with a slash would replace the root. With no parts the result is the root itself.
std::string path_text(const std::filesystem::path& root, const std::vector<std::string>& parts) {
    std::string p = root.string();
    for (const auto& part : parts) {
        if (p.empty() || p.back() != '/') p += '/';
        p += part;
    }
    return p;
}

// Follows links, so a link to a folder counts as a folder. A missing or unreachable path gives
// false, the same as a plain file.
bool is_folder(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Builds the page for a folder that has no index file. The links are bare names, relative to the
// page's address, so they lead to the right place only when that address ends in a slash;
// file_answer redirects before it calls this.
Answer listing_answer(const std::string& folder, std::string_view shown_path, bool head_only) {
    DIR* raw = ::opendir(folder.c_str());
    if (raw == nullptr) return error_answer(404, "No permission to list directory", head_only);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);
    struct Entry {
        std::string name, key;
    };
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // The key is a lower-case copy used for sorting alone, so "Beta" comes after "alpha" while
        // the page shows the name as it is on disk. Names that differ only in case have equal keys
        // and no fixed order between them.
        std::string key = name;
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        entries.push_back({std::move(name), std::move(key)});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });

    const std::string title = "Directory listing for " + http::html_escape(shown_path);
    std::string body = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                       title + "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<hr>\n<ul>\n";
    for (const auto& e : entries) {
        const std::string full = folder + "/" + e.name;
        struct stat lst {};
        // lstat looks at the entry itself while is_folder looks at what it leads to, so both can
        // hold: a link to folder "old" is shown as "old/@" and its address is "old/". A link whose
        // target is gone is shown as "name@".
        const bool link = ::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
        const bool dir_entry = is_folder(full);
        std::string shown = e.name;
        std::string href = e.name;
        if (dir_entry) {
            shown += "/";
            href += "/";
        }
        if (link) shown += "@";
        // The order matters: percent-encoding makes the name a valid address, then HTML escaping
        // makes that address fit inside the quoted attribute. The visible text needs the escaping
        // only.
        body += "<li><a href=\"" + http::html_escape(http::percent_encode_path(href)) + "\">" +
                http::html_escape(shown) + "</a></li>\n";
    }
    body += "</ul>\n<hr>\n</body>\n</html>\n";

    Answer a;
    a.head = status_head(200, "OK");
    add_header(a.head, "Content-Type", "text/html; charset=utf-8");
    // The length is taken before the body is moved away, and is sent for a head-only request too,
    // which must announce the size a full answer would have.
    add_header(a.head, "Content-Length", std::to_string(body.size()));
    a.head += "\r\n";
    if (!head_only) a.body = std::move(body);
    return a;
}

}  // namespace

std::string json_text(const json& j) {
    // Compact output with no indent. The replace handler puts the Unicode replacement character in
    // place of invalid UTF-8; the default handler would throw, for instance on a file name in
    // another encoding.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// "HTTP/1.0 CODE REASON" and the identification and date headers.
std::string status_head(int code, std::string_view reason) {
    // The head is left open: callers add their headers and then one empty line to close it.
    std::string h = "HTTP/1.0 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
    h += "Server: ";
    h += SERVER_NAME;
    h += "\r\nDate: " + http::http_date(std::time(nullptr)) + "\r\n";
    return h;
}

// Name and value are written as they are, so neither may hold a line break, which would end the
// header early.
void add_header(std::string& head, std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
}

// Adds a header to an answer that is already complete. The head must end with its empty line: the
// new line goes in just before those last two characters, so that "...\r\n\r\n" still closes the
// head afterwards.
void insert_header(Answer& a, std::string_view name, std::string_view value) {
    std::string line(name);
    line += ": ";
    line += value;
    line += "\r\n";
    a.head.insert(a.head.size() - 2, line);
}

// The caller's reason appears in the status line as given and in the page escaped, while the
// explanation is the standard phrase for the code.
Answer error_answer(int code, std::string_view reason, bool head_only) {
    Answer a;
    const std::string explain(http::reason_phrase(code));
    std::string body =
        "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n"
        "<p>Error code: " + std::to_string(code) + "</p>\n<p>Message: " +
        http::html_escape(reason) + ".</p>\n<p>Error code explanation: " +
        std::to_string(code) + " - " + http::html_escape(explain) + ".</p>\n</body>\n</html>\n";
    a.head = status_head(code, reason);
    add_header(a.head, "Connection", "close");
    add_header(a.head, "Content-Type", "text/html;charset=utf-8");
    add_header(a.head, "Content-Length", std::to_string(body.size()));
    a.head += "\r\n";
    if (!head_only) a.body = std::move(body);
    return a;
}

Answer json_answer(int code, const json& value) {
    Answer a;
    a.body = json_text(value);
    a.head = status_head(code, http::reason_phrase(code));
    add_header(a.head, "Content-Type", "application/json; charset=utf-8");
    add_header(a.head, "Content-Length", std::to_string(a.body.size()));
    add_header(a.head, "Cache-Control", "no-store");
    add_header(a.head, "X-Content-Type-Options", "nosniff");
    a.head += "\r\n";
    return a;
}

Answer fault_answer(int code, const std::string& message) {
    return json_answer(code, json{{"fault", message}});
}

namespace {

// Frame `index` of a JPEG strip of `count` equal frames side by side (a
// clip's sprite sheet), cut out without decoding (a lossless crop, so the
// frame's edges must fall on the JPEG's block columns). Nothing when the
// file is no such strip.
std::optional<std::string> strip_frame(int fd, std::uint64_t size, int index, int count) {
    constexpr std::uint64_t MAX_STRIP = 16u << 20;
    // The size is bounded at 16 MiB before the buffer is allocated, since the whole strip is held
    // in memory. Checking `count` here also keeps the divisions below from dividing by zero.
    if (size == 0 || size > MAX_STRIP || count < 1 || index < 0 || index >= count) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        // pread takes its own offset, so the descriptor's position stays put. A short read
        // continues from `got`, an interrupted one is retried, and an end of file before `size`
        // bytes means the file shrank after it was measured, so there is no frame.
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    struct Handle {
        void operator()(void* h) const { tjDestroy(h); }
    };
    std::unique_ptr<void, Handle> h(tjInitTransform());
    if (!h) return std::nullopt;
    auto* src = reinterpret_cast<unsigned char*>(bytes.data());
    int w = 0, ht = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(h.get(), src, static_cast<unsigned long>(size), &w, &ht, &subsamp, &colorspace) != 0 ||
        subsamp < 0 || subsamp >= TJ_NUMSAMP || w % count != 0)
        return std::nullopt;
    const int fw = w / count;
    // A lossless crop can start only on a block column. With 4:2:0 subsampling those are 16 pixels
    // wide: a strip 1280 wide with 5 frames gives frames of 256, which fit, and frame 2 starts at
    // 512. With 10 frames of 128 it also fits, but 1000 wide with 5 gives 200, which is refused.
    if (fw % tjMCUWidth[subsamp] != 0) return std::nullopt;
    tjtransform xf{};
    // A height of 0 asks the library for everything down to the bottom edge, so the frame keeps
    // the strip's full height.
    xf.r = tjregion{index * fw, 0, fw, 0};
    xf.op = TJXOP_NONE;
    xf.options = TJXOPT_CROP;
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    const int rc = tjTransform(h.get(), src, static_cast<unsigned long>(size), 1, &out, &out_size, &xf, 0);
    // The library allocates the output, so it must be released with tjFree. Ownership is taken
    // before the result is checked, so a buffer left by a failed transform is released too.
    std::unique_ptr<unsigned char, decltype(&tjFree)> owned(out, &tjFree);
    if (rc != 0 || out == nullptr || out_size == 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out), out_size);
}

// Whether the request's If-Modified-Since date covers the file.
bool not_modified(const FileRequest& req, const struct stat& st) {
    // When If-None-Match is present the date is ignored, as HTTP gives that header precedence; the
    // file is then sent in full. A date that can't be parsed also counts as changed.
    if (!req.if_modified_since || req.if_none_match) return false;
    const auto since = http::parse_http_date(*req.if_modified_since);
    return since && st.st_mtime <= *since;
}

Answer not_modified_answer() {
    Answer a;
    a.head = status_head(304, http::reason_phrase(304));
    a.head += "\r\n";
    return a;
}

// A whole number of one to four digits from a query value.
std::optional<int> small_number(const std::optional<std::string>& v) {
    // Missing and malformed values both come back empty, so the caller can't tell them apart.
    return v ? http::digits(*v, 1, 4) : std::nullopt;
}

}  // namespace

namespace {

using Headers = std::vector<std::pair<std::string_view, std::string_view>>;

// Headers holds views, not copies, so the text behind them must outlive the call; the one list
// built here uses literals.
void add_headers(std::string& head, const Headers& extra) {
    for (const auto& [name, value] : extra) add_header(head, name, value);
}

// The answer with an opened regular file: one frame of a sprite sheet,
// a byte range, 304 or the whole file. `extra` follows the usual headers.
Answer open_file_answer(UniqueFd fd, const struct stat& st, const std::string& type, const FileRequest& req,
                        bool folder, const Headers& extra) {
    const std::string_view target = req.target;
    const bool head_only = req.head_only;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string modified = http::http_date(st.st_mtime);

    // "?frame=I&of=N": frame I of a JPEG strip of N frames (the board shows
    // one frame of each clip's sprite sheet and needs no more decoded).
    const std::string_view query = http::target_query(target);
    const auto frame = small_number(http::query_param(query, "frame"));
    const auto of = small_number(http::query_param(query, "of"));
    // One usable number without the other is an error, but when neither is usable the request is
    // an ordinary one for the whole strip. For other file types the two parameters are ignored.
    if (!folder && (frame || of) && type == "image/jpeg") {
        if (!frame || !of) return error_answer(404, "File not found", head_only);
        // Asked before the strip is read, so an unchanged sheet costs neither the read nor the
        // crop.
        if (not_modified(req, st)) return not_modified_answer();
        auto cut = strip_frame(fd.get(), size, *frame, *of);
        if (!cut) return error_answer(404, "File not found", head_only);
        Answer a;
        a.head = status_head(200, "OK");
        add_header(a.head, "Content-Type", type);
        add_header(a.head, "Content-Length", std::to_string(cut->size()));
        add_header(a.head, "Last-Modified", modified);
        add_headers(a.head, extra);
        a.head += "\r\n";
        if (!head_only) a.body = std::move(*cut);
        return a;
    }

    if (req.range && !folder) {
        const auto range = http::parse_range(*req.range, size);
        if (!range) {
            Answer a;
            a.head = status_head(416, http::reason_phrase(416));
            add_header(a.head, "Content-Range", "bytes */" + std::to_string(size));
            add_header(a.head, "Content-Length", "0");
            a.head += "\r\n";
            return a;
        }
        // The start of the range is carried by the descriptor's position, since the answer
        // receives only the file and a length. Both ends in Content-Range are inclusive: 0-99 of
        // 1000 is 100 bytes.
        if (::lseek(fd.get(), static_cast<off_t>(range->start), SEEK_SET) < 0)
            return error_answer(404, "File not found", head_only);
        Answer a;
        a.head = status_head(206, http::reason_phrase(206));
        add_header(a.head, "Content-Type", type);
        add_header(a.head, "Accept-Ranges", "bytes");
        add_header(a.head, "Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                                std::to_string(range->end) + "/" +
                                                std::to_string(size));
        add_header(a.head, "Content-Length", std::to_string(range->length()));
        add_header(a.head, "Last-Modified", modified);
        add_headers(a.head, extra);
        a.head += "\r\n";
        if (!head_only) {
            a.file = std::move(fd);
            a.length = range->length();
        }
        return a;
    }

    if (not_modified(req, st)) return not_modified_answer();
    Answer a;
    a.head = status_head(200, "OK");
    add_header(a.head, "Content-Type", type);
    add_header(a.head, "Content-Length", std::to_string(size));
    add_header(a.head, "Last-Modified", modified);
    add_headers(a.head, extra);
    a.head += "\r\n";
    if (!head_only) {
        a.file = std::move(fd);
        // The length is the size measured at opening, the same number as in Content-Length, so the
        // two agree even if the file grows later.
        a.length = size;
    }
    return a;
}

// `p` lies at or below `dir` (both with links resolved).
bool within(const std::filesystem::path& p, const std::filesystem::path& dir) {
    // Compares whole path parts rather than text: "/srv/www2" starts with the text "/srv/www" but
    // its part "www2" differs, so it is outside. A path equal to `dir` is within.
    auto a = p.begin();
    for (auto b = dir.begin(); b != dir.end(); ++b, ++a) {
        if (b->empty()) continue;
        if (a == p.end() || *a != *b) return false;
    }
    return true;
}

}  // namespace

Answer file_answer(const std::filesystem::path& root, const FileRequest& req) {
    const std::string_view target = req.target;
    const bool head_only = req.head_only;
    const http::TranslatedPath tp = http::translate_target(target);
    if (tp.unusable) return error_answer(404, "File not found", head_only);
    std::string path = path_text(root, tp.parts);

    // The served folder's own files only: never through a link out of it.
    std::error_code ec;
    const auto real_root = std::filesystem::canonical(root, ec);
    // If the root can't be resolved, `ec` must keep that error, so the second call, which would
    // reset it, is skipped. The weak form accepts a path whose end doesn't exist; such a request
    // gets its 404 when the file fails to open.
    const auto real = ec ? std::filesystem::path() : std::filesystem::weakly_canonical(path, ec);
    if (ec || !within(real, real_root)) return error_answer(404, "File not found", head_only);

    const bool folder = is_folder(path);
    if (folder) {
        const std::string_view raw_path = http::target_path(target);
        // Without the final slash a browser would resolve the page's relative links one level too
        // high: "a.mp4" on "/clips" leads to "/a.mp4", on "/clips/" to "/clips/a.mp4".
        if (raw_path.empty() || raw_path.back() != '/') {
            Answer a;
            a.head = status_head(301, "Moved Permanently");
            add_header(a.head, "Location", http::folder_location(target));
            add_header(a.head, "Content-Length", "0");
            a.head += "\r\n";
            return a;
        }
        bool found = false;
        // The first regular file wins, so index.html goes before index.htm. `path` then names that
        // file, and the content type below is chosen from it.
        for (const char* index : {"index.html", "index.htm"}) {
            struct stat st {};
            const std::string candidate = path + (path.back() == '/' ? "" : "/") + index;
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                path = candidate;
                found = true;
                break;
            }
        }
        if (!found) return listing_answer(path, http::percent_decode(raw_path), head_only);
    } else if (tp.trailing_slash) {
        // An address ending in a slash names a folder, so a plain file asked for that way is not
        // found.
        return error_answer(404, "File not found", head_only);
    }

    struct stat st {};
    UniqueFd fd = open_regular(path, st);
    if (!fd) return error_answer(404, "File not found", head_only);
    // `folder` is still true for an index page, which switches off frames and ranges for it: the
    // answer is the whole page or a 304.
    return open_file_answer(std::move(fd), st, http::content_type_for(path), req, folder, {});
}

Answer served_file_answer(const ServedFile& file, const FileRequest& req) {
    struct stat st {};
    // Here the caller has already chosen the path and type, so there is no translation of the
    // target and no root check; `follow_last_link` decides whether the file itself may be a link.
    UniqueFd fd = open_regular(file.path.string(), st, file.follow_last_link);
    if (!fd) return error_answer(404, "File not found", req.head_only);
    // Nothing served here can be taken for a page of this origin: its type
    // stands, and what is no clip or picture is a download in a sandbox.
    Headers extra = {{"X-Content-Type-Options", "nosniff"}};
    if (file.sandboxed) {
        extra.emplace_back("Content-Security-Policy", "sandbox");
        extra.emplace_back("Content-Disposition", "attachment");
    }
    return open_file_answer(std::move(fd), st, file.type, req, false, extra);
}

}  // namespace ostrel::media
