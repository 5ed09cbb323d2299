/*
 * Small file helpers for operations that must survive a crash or a name clash. The naming helpers
 * build on one another: free_place tries numbered names through fit_name, which shortens the head
 * with cut_to and tests each candidate with occupied. The cleanup helpers ignore failures and go
 * on, while StepLog throws, since its caller relies on a finished line being on the disk.
 * read_step_log reads back the newline-ended lines that StepLog::done appends.
 */
#include "webgui/workspace/file_safety.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/failure_text.hpp"
#include "core/file_actions.hpp"
#include "core/fileio.hpp"

namespace ostrel::ws {

std::string reason_text(const std::error_code& ec) { return core::reason_text(ec); }

std::string failure_text(const std::exception& e) { return core::failure_text(e); }

bool occupied(const fs::path& p) {
    // The link itself is examined, not its target, so a link pointing nowhere still counts.
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

bool same_content(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const auto sa = fs::file_size(a, ec);
    if (ec) return false;
    const auto sb = fs::file_size(b, ec);
    if (ec || sa != sb) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        const auto na = fa.gcount(), nb = fb.gcount();
        if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
        // A last block shorter than the buffer sets eof on both streams: 70000 bytes are read as
        // 65536, then 4464, and end here. A file of exactly 65536 bytes needs one more read that
        // returns 0.
        if (na == 0 || !fa || !fb) return fa.eof() && fb.eof();
    }
}

std::string cut_to(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    // text[n] is the first byte dropped; while it continues a character, the cut moves back. With
    // two 3-byte characters and a limit of 4, n goes from 4 to 3 and one character stays.
    size_t n = bytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

std::string fit_name(const std::string& head, const std::string& tail) {
    // A tail of "_2.txt" leaves 249 bytes for the head. The test keeps the unsigned subtraction
    // from wrapping when the tail alone fills the limit.
    return cut_to(head, NAME_LIMIT > tail.size() ? NAME_LIMIT - tail.size() : 0) + tail;
}

fs::path free_place(const fs::path& place, const std::set<fs::path>& also_taken, bool on_disk) {
    auto taken = [&](const fs::path& p) { return (on_disk && occupied(p)) || also_taken.count(p) != 0; };
    const std::string name = place.filename().string();
    // A free name that is too long also goes on to the numbered names.
    if (!taken(place) && name.size() <= NAME_LIMIT) return place;
    const std::string stem = place.stem().string();
    const std::string ext = place.extension().string();
    for (int k = 2;; ++k) {
        std::string suffix = "_";  // (built step by step: GCC 12 warns falsely on "_" + string)
        suffix += std::to_string(k);
        suffix += ext;
        const fs::path cand = place.parent_path() / fit_name(stem, suffix);
        if (!taken(cand)) return cand;
    }
}

void prune_empty_folders(const fs::path& dir) {
    std::error_code ec;
    // Links to folders are not followed, so nothing outside the tree is touched.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    for (const auto& child : children)
        if (fs::is_directory(fs::symlink_status(child, ec))) prune_empty_folders(child);
    fs::remove(dir, ec);  // only removes an empty folder
}

void remove_unfinished_files(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> partial;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if ((name.rfind(core::PARTIAL_PREFIX, 0) == 0 || core::is_unfinished_write(name)) && it->is_regular_file(ec))
            partial.push_back(it->path());
    }
    for (const auto& p : partial) fs::remove(p, ec);
}

StepLog::StepLog(const fs::path& file) {
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "create " + file.string());
}

StepLog::~StepLog() {
    if (fd_ >= 0) ::close(fd_);
}

void StepLog::done(const std::string& line) {
    const std::string text = line + "\n";
    // A write may take only part of the line, so the rest is sent again from `at`.
    for (size_t at = 0; at < text.size();) {
        const ssize_t w = ::write(fd_, text.data() + at, text.size() - at);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw std::system_error(errno, std::generic_category(), "write");
        at += static_cast<size_t>(w);
    }
    if (::fdatasync(fd_) != 0) throw std::system_error(errno, std::generic_category(), "fdatasync");
}

std::set<std::string> read_step_log(const fs::path& file) {
    std::set<std::string> lines;
    const std::string text = core::read_file(file).value_or("");
    size_t start = 0;
    // Text after the last newline is never inserted.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.insert(text.substr(start, nl - start));
    return lines;
}

}  // namespace ostrel::ws
