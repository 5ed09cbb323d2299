#include "core/file_actions.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/discovery.hpp"
#include "core/errors.hpp"

namespace ostrel::core {

namespace {

// Pads to at least width digits and never cuts: 7 at width 3 gives "007", while 1234 stays "1234",
// so text order matches numeric order only up to the width.
std::string zero_fill(size_t number, int width) {
    std::string s = std::to_string(number);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
    return s;
}

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 characters in a suffix
// pass through untouched.
std::string ascii_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The default err is read from errno at each call, so call this directly after the failed system
// call, or pass a saved value when other calls came between.
[[noreturn]] void fail(const char* what, const fs::path& p1, const fs::path& p2 = {}, int err = errno) {
    const auto ec = std::error_code(err, std::generic_category());
    if (p2.empty()) throw fs::filesystem_error(what, p1, ec);
    throw fs::filesystem_error(what, p1, p2, ec);
}

// Sole owner of a descriptor; a negative value means there is nothing to close.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Leaves -1 behind, so the destructor does not close a descriptor the caller has taken over.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Gives a finished file `tmp` the name `dst` in the same folder, never
// replacing an existing one.
void publish(const fs::path& tmp, const fs::path& dst, const fs::path& src) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // A file system without no-replace renames: a hard link fails on an
        // existing name as well.
        if (::link(tmp.c_str(), dst.c_str()) == 0) {
            ::unlink(tmp.c_str());
            return;
        }
        err = errno;
    }
    fail("copy", src, dst, err);
}

// Copies the content of src to a new file dst (never replacing one), with
// the permission bits and access and modification times of src. The bytes
// go to a temporary name in dst's folder first and are flushed to the disk;
// only the finished file takes the name dst, so a copy cut short (a full
// disk, a crash, a power cut) never leaves a partial file under it. A copy
// that fails is removed again.
void copy_new_file(const fs::path& src, const fs::path& dst) {
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) fail("copy", src, dst);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) fail("copy", src, dst);
    if (!S_ISREG(st.st_mode)) fail("copy", src, dst, EINVAL);

    std::error_code ec;
    if (fs::symlink_status(dst, ec).type() != fs::file_type::not_found) fail("copy", src, dst, EEXIST);
    const fs::path folder = dst.has_parent_path() ? dst.parent_path() : fs::path(".");
    std::string tmpl = (folder / (std::string(PARTIAL_PREFIX) + "XXXXXX")).string();
    Fd out(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (out.get() < 0) fail("copy", src, dst);
    const fs::path tmp(tmpl);
    bool ok = false;
    struct Cleanup {
        const fs::path& p;
        const bool& ok;
        ~Cleanup() {
            if (!ok) ::unlink(p.c_str());
        }
    } cleanup{tmp, ok};

    off_t left = st.st_size;
    while (left > 0) {
        ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<size_t>(left), 0);
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
            n = ::sendfile(out.get(), in.get(), nullptr, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("copy", src, dst);
        }
        if (n == 0) break;  // the source got shorter meanwhile
        left -= n;
    }
    // Anything appended to the source since it was measured.
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(in.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail("copy", src, dst);
        if (r == 0) break;
        for (ssize_t off = 0; off < r;) {
            ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(r - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) fail("copy", src, dst);
            off += w;
        }
    }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) fail("copy", src, dst);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) fail("copy", src, dst);
    if (::fsync(out.get()) != 0) fail("copy", src, dst);
    if (::close(out.release()) != 0) fail("copy", src, dst);
    publish(tmp, dst, src);
    ok = true;
}

}  // namespace

void move_new_file(const fs::path& src, const fs::path& dst) {
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return;
    // Saved at once, since the status check below may overwrite errno.
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // A file system without no-replace renames: check, then rename.
        std::error_code ec;
        if (fs::symlink_status(dst, ec).type() != fs::file_type::not_found) fail("move", src, dst, EEXIST);
        if (::rename(src.c_str(), dst.c_str()) == 0) return;
        // Refreshed so that EXDEV from the plain rename also leads to the copy.
        err = errno;
    }
    if (err != EXDEV) fail("move", src, dst, err);
    copy_new_file(src, dst);
    // The source goes only after the copy is complete; if this fails, both files exist.
    if (::unlink(src.c_str()) != 0) fail("move", src, dst);
}

void sync_folder(const fs::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

std::vector<FileAction> plan_actions(const std::vector<VideoInfo>& infos, const Partition& groups,
                                     const fs::path& output_dir, const std::string& prefix) {
    std::vector<FileAction> actions;
    for (size_t g = 0; g < groups.size(); ++g) {
        // Numbers start at 1: group index 0 and member index 1 with prefix "P" give folder P01 and
        // a file name starting P01_002.
        const std::string folder = prefix + zero_fill(g + 1, 2);
        for (size_t m = 0; m < groups[g].size(); ++m) {
            const int pos = groups[g][m];
            if (pos < 0 || static_cast<size_t>(pos) >= infos.size())
                throw std::out_of_range("plan_actions: clip position out of range");
            const fs::path& src = infos[static_cast<size_t>(pos)].path;
            const std::string suffix = ascii_lower(file_suffix(src.filename().string()));
            actions.push_back({src, output_dir / folder / (folder + "_" + zero_fill(m + 1, 3) + suffix)});
        }
    }
    return actions;
}

void apply_actions(const std::vector<FileAction>& actions, const std::string& mode, const ActionProgress& done) {
    if (mode != "copy" && mode != "move") throw ValueError("mode 必须是 'copy' 或 'move'");

    // Refuse the whole run before touching anything when a destination is
    // taken or planned twice: no file may be overwritten.
    std::set<fs::path> seen;
    for (const auto& a : actions) {
        // Normalising makes "out/a" and "out/./a" collide. The comparison is textual: links are
        // not resolved.
        const fs::path key = fs::absolute(a.dst).lexically_normal();
        if (!seen.insert(key).second) throw ValueError("两个文件的目标相同：" + a.dst.string());
        std::error_code ec;
        if (fs::symlink_status(a.dst, ec).type() != fs::file_type::not_found)
            throw ValueError("目标文件已存在：" + a.dst.string());
    }

    const int total = static_cast<int>(actions.size());
    for (int i = 0; i < total; ++i) {
        const FileAction& a = actions[static_cast<size_t>(i)];
        if (a.dst.has_parent_path()) fs::create_directories(a.dst.parent_path());
        if (mode == "copy")
            copy_new_file(a.src, a.dst);
        else
            move_new_file(a.src, a.dst);
        // Reached only after success. An exception from the callback ends the run and leaves this
        // file in its new place.
        if (done) done(i + 1, total, a);
    }
}

}  // namespace ostrel::core
