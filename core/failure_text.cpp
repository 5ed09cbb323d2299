/*
 * Turns exceptions and error codes into short Chinese messages for the user: failure_text finds
 * the file names and the code, and reason_text picks the phrase.
 */
#include "core/failure_text.hpp"

#include <cerrno>
#include <filesystem>

namespace ostrel::core {

namespace fs = std::filesystem;

std::string reason_text(const std::error_code& ec) {
    // Errno constants are compared only within these two categories; the same number in another
    // category means something else.
    if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return ec.message();
    switch (ec.value()) {
        case ENOSPC: return "磁盘空间不足";
        case EDQUOT: return "磁盘配额已用完";
        case EFBIG: return "文件太大，磁盘放不下";
        case ENAMETOOLONG: return "文件名太长";
        case EACCES: case EPERM: return "没有权限";
        case EROFS: return "磁盘是只读的";
        case EEXIST: return "已有同名文件";
        case ENOENT: return "找不到文件或文件夹";
        case ENOTDIR: return "路径中有一项不是文件夹";
        case EISDIR: return "目标是一个文件夹";
        case ENOTEMPTY: return "文件夹不是空的";
        case EIO: return "读写出错";
        default: return ec.message();
    }
}

std::string failure_text(const std::exception& e) {
    // filesystem_error derives from system_error, so it must be tested first or the file names
    // would be lost.
    if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
        std::string who = fe->path1().filename().string();
        if (!fe->path2().empty()) who += " → " + fe->path2().filename().string();
        return who.empty() ? reason_text(fe->code()) : who + "：" + reason_text(fe->code());
    }
    if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return reason_text(se->code());
    return e.what();
}

}  // namespace ostrel::core
