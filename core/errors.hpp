#pragma once
// The engine's two per-clip failure kinds. Callers skip a clip on exactly
// these two (catch ClipError) and let every other error through.
#include <stdexcept>
#include <string>

namespace ostrel::core {

// The short reasons a clip cannot be read, as the user sees them.
inline constexpr const char* CLIP_EMPTY = "空文件";
inline constexpr const char* CLIP_NOT_VIDEO = "不是视频文件";
inline constexpr const char* CLIP_NO_PICTURE = "没有画面";
inline constexpr const char* CLIP_PICTURE = "是图片，不是视频";
inline constexpr const char* CLIP_NOT_A_FILE = "不是普通文件";
inline constexpr const char* CLIP_TIMED_OUT = "读取超时";
inline constexpr const char* CLIP_FOLDER = "是文件夹，不是视频文件";
inline constexpr const char* CLIP_LINK_BROKEN = "链接指向的文件不存在";
inline constexpr const char* CLIP_LINK_LOOP = "链接绕成了圈，找不到文件";
inline constexpr const char* CLIP_CANNOT_OPEN = "无法打开";
inline constexpr const char* CLIP_NAME_NOT_TEXT = "文件名不是有效文字";

struct ClipError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// No usable input: no frame could be taken, a bad argument value.
struct ValueError : ClipError {
    using ClipError::ClipError;
};

// A tool cannot be found or fails, the frame descriptor fails.
struct RuntimeError : ClipError {
    using ClipError::ClipError;
};

}  // namespace ostrel::core
