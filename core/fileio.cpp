/*
 * Reads whole files, replaces files in one step, and removes or names paths. write_file_atomic
 * fills a hidden sibling file, which TempFile deletes on failure, and renames it over the target,
 * so a reader finds the old content or the new. is_unfinished_write recognises those sibling
 * names, so the name pattern and suffix length must change in both places together. Failed writes
 * throw std::system_error, while read_file returns nullopt and sync_file and remove_tree stay
 * silent.
 */
#include "core/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

namespace ostrel::core {

// Reads until end of file without asking for the size first. An empty file gives an empty string,
// not nullopt; an error midway discards what was read.
std::optional<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
            data.append(buf, static_cast<size_t>(r));
        } else if (r == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;  // a folder (EISDIR) or an I/O error
            break;
        }
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return data;
}

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
public:
    TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!released_) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }
    // The member is cleared first so that the destructor cannot close the same number again. Some
    // file systems report a failed write only at close, so an error here throws, and the temporary
    // file is still removed. Call it once only.
    void close() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw_errno(errno, "close " + path_.string());
    }
    void release() { released_ = true; }

private:
    int fd_;
    fs::path path_;
    bool released_ = false;
};

std::string random_suffix() {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 gen{std::random_device{}()};
    // sizeof counts the terminating zero: 37 - 2 = 35 is the index of the last character.
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::string s(8, 'x');
    for (auto& c : s) c = alphabet[pick(gen)];
    return s;
}

}  // namespace

// The temporary file shares the target's folder because a rename cannot cross file systems. The
// new file gets `mode` less the umask, not the old file's permissions, and a symbolic link at
// `path` is itself replaced.
void write_file_atomic(const fs::path& path, std::string_view content, unsigned mode, bool durable) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::string base = ".";  // built by appending: GCC 12 warns falsely on "." + s
    base.append(path.filename().string()).append(".tmp-");

    int fd = -1;
    fs::path tmp;
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = dir / (base + random_suffix());
        // Created with its final permissions before any byte is written.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        // Only a name collision is retried, with a fresh suffix; other errors throw at once.
        if (fd < 0 && (errno != EEXIST || attempt > 100)) throw_errno(errno, "create " + tmp.string());
    }
    TempFile file(fd, tmp);

    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t w = ::write(file.fd(), p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "write " + tmp.string());
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    // Flushed before the rename, so that after a crash the final name does not point at data that
    // never reached the disk.
    if (durable && ::fsync(file.fd()) != 0) throw_errno(errno, "fsync " + tmp.string());
    file.close();
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno(errno, "rename to " + path.string());
    // The temporary name is gone once the rename succeeds, so there is nothing left to unlink.
    file.release();
    if (!durable) return;

    // Make the rename itself durable; a failure here loses nothing.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// In ".a.json.tmp-k3x9q0ab" the separator is at 7, and 7 + 5 + 8 = 20 is the whole length.
// Searching from the end copes with a target name that itself contains ".tmp-".
bool is_unfinished_write(const std::string& name) {
    const size_t at = name.rfind(".tmp-");
    return name.size() > 1 && name[0] == '.' && at != std::string::npos && at > 1 && name.size() == at + 5 + 8;
}

void sync_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void remove_tree(const fs::path& path) {
    std::error_code ec;
    // Does not follow links, so a link to a folder is removed and the folder's content stays.
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return;
    if (fs::is_directory(st)) {
        std::vector<fs::path> children;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        // The children are collected first so that the folder does not change under its iterator.
        for (const auto& child : children) remove_tree(child);
    }
    fs::remove(path, ec);
}

// A taken "clip.mp4" leads to "clip_2.mp4", then "clip_3.mp4". A dangling link counts as taken.
// Nothing reserves the returned name.
fs::path next_free_path(const fs::path& path) {
    std::error_code ec;
    auto taken = [&](const fs::path& p) { return fs::symlink_status(p, ec).type() != fs::file_type::not_found; };
    if (!taken(path)) return path;
    const fs::path dir = path.parent_path();
    const std::string stem = path.stem().string();
    const std::string ext = path.extension().string();
    for (int k = 2;; ++k) {
        fs::path cand = dir / (stem + "_" + std::to_string(k) + ext);
        if (!taken(cand)) return cand;
    }
}

}  // namespace ostrel::core
