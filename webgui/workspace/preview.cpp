// Preview copies: a clip whose picture the window cannot decode (HEVC,
// ProRes or AV1 where the system has no decoder for it) plays from a small
// H.264 copy made with ffmpeg the first time it is asked for. The copies are
// kept in the project folder ("previews/{sig}.mp4", named by the clip's
// content signature, so a changed file gets a new one) and served to the
// page only once made for a clip of the open project.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <system_error>

#include "core/discovery.hpp"
#include "core/file_actions.hpp"
#include "core/fileio.hpp"
#include "core/process.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/file_safety.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

namespace {

constexpr const char* PREVIEW_PHASE = "准备预览";
// The copy's picture fits in this square (and keeps its shape).
constexpr int PREVIEW_SIDE = 960;

// A preview's file name: 16 hexadecimal digits and ".mp4".
bool preview_name(const std::string& name) {
    if (name.size() != 20 || name.substr(16) != ".mp4") return false;
    return std::all_of(name.begin(), name.begin() + 16,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The last line ffmpeg wrote on its error stream: why it failed.
std::string last_line(const std::string& text) {
    size_t end = text.find_last_not_of("\r\n ");
    if (end == std::string::npos) return "";
    const size_t start = text.find_last_of('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Reads ffmpeg's "-progress" lines ("out_time_us=…") as they come and
// reports how far the copy is, in per mille of the clip's length.
class ProgressLines {
public:
    ProgressLines(Backend& b, std::string orig, double seconds) : b_(b), orig_(std::move(orig)), seconds_(seconds) {}
    void feed(const char* data, size_t size) {
        line_.append(data, size);
        for (size_t nl; (nl = line_.find('\n')) != std::string::npos; line_.erase(0, nl + 1)) {
            const std::string l = line_.substr(0, nl);
            if (l.rfind("out_time_us=", 0) != 0 || !(seconds_ > 0)) continue;
            const double done = std::atof(l.c_str() + 12) / 1e6 / seconds_;
            const int permille = static_cast<int>(std::clamp(done, 0.0, 1.0) * 1000);
            if (permille > last_ + 20) {
                last_ = permille;
                b_._progress(PREVIEW_PHASE, permille, 1000, orig_);
            }
        }
    }

private:
    Backend& b_;
    std::string orig_;
    double seconds_;
    std::string line_;
    int last_ = -100;
};

}  // namespace

json Backend::preview_clip(const std::string& orig) {
    // What to make, looked up under the backend lock; the copy is made
    // without it, so that the board stays usable meanwhile.
    fs::path clip, file;
    std::string name;
    double seconds = 0;
    {
        std::lock_guard<std::mutex> hold(backend_lock);
        if (!proj || !meta.contains(orig)) return error_record("找不到该视频");
        const json& rec = meta[orig];
        const std::string sig = rec.value("sig", std::string());
        name = sig + ".mp4";
        if (!preview_name(name)) return error_record("这个视频没有内容签名，无法做预览副本，请重新分析");
        clip = _path(orig);
        std::error_code ec;
        if (!fs::is_regular_file(clip, ec)) clip = _orig_path(orig);
        if (!fs::is_regular_file(clip, ec)) return error_record("视频文件不在了：" + _path(orig).string());
        file = *proj / "previews" / name;
        if (rec.contains("duration") && rec["duration"].is_number()) seconds = rec["duration"].get<double>();
        else if (rec.contains("seconds") && rec["seconds"].is_number()) seconds = rec["seconds"].get<double>();
    }

    // One copy made at a time: the panes of a group compare ask together.
    std::lock_guard<std::mutex> one_at_a_time(preview_lock);
    std::error_code ec;
    if (!ws::occupied(file)) {
        std::string ffmpeg;
        try {
            ffmpeg = core::_find_ffmpeg();
        } catch (const std::exception& e) {
            return error_record(e.what());
        }
        fs::create_directories(file.parent_path(), ec);
        if (ec) return error_record("无法做预览副本：" + ws::reason_text(ec));
        const fs::path part = file.parent_path() / (core::PARTIAL_PREFIX + name);
        const std::string side = std::to_string(PREVIEW_SIDE);
        const std::vector<std::string> argv = {
            ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", clip.string(),
            "-map", "0:v:0", "-map", "0:a:0?", "-sn", "-dn",
            "-vf", "scale=w='min(" + side + ",iw)':h='min(" + side + ",ih)':force_original_aspect_ratio=decrease:force_divisible_by=2",
            "-c:v", "libx264", "-preset", "veryfast", "-crf", "26", "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-b:a", "96k", "-ac", "2", "-movflags", "+faststart",
            "-progress", "pipe:1", "-nostats", "-f", "mp4", part.string()};
        ProgressLines progress(*this, orig, seconds);
        core::ProcessOptions opts;
        opts.on_out = [&](const char* data, size_t size) { progress.feed(data, size); };
        core::ProcessResult r;
        try {
            r = core::run_process(argv, opts);
        } catch (const std::exception& e) {
            fs::remove(part, ec);
            return error_record(std::string("无法做预览副本：") + e.what());
        }
        if (r.exit_code != 0 || !ws::occupied(part)) {
            fs::remove(part, ec);
            const std::string why = last_line(r.err);
            return error_record("这个视频无法解码，也做不出可以播放的副本" + (why.empty() ? std::string() : "（" + why + "）"));
        }
        core::sync_file(part);
        fs::rename(part, file, ec);
        if (ec) {
            fs::remove(part, ec);
            return error_record("无法保存预览副本：" + ws::reason_text(ec));
        }
    }
    {
        std::lock_guard<std::mutex> hold(previews_mutex);
        previews_ready[name] = file;
    }
    return json{{"url", "previews/" + name}};
}

std::optional<fs::path> Backend::preview_file(const std::string& name) const {
    std::lock_guard<std::mutex> hold(previews_mutex);
    auto it = previews_ready.find(name);
    if (it == previews_ready.end()) return std::nullopt;
    return it->second;
}

void Backend::_forget_previews() {
    std::lock_guard<std::mutex> hold(previews_mutex);
    previews_ready.clear();
}

}  // namespace ostrel
