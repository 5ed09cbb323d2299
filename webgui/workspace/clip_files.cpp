// Operations on single clip files: show the library folder or a clip in the
// file manager, move clips to the trash, and describe a clip with ffprobe.
#include "webgui/workspace/clip_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "core/discovery.hpp"
#include "core/process.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/shell/platform.hpp"

namespace ostrel {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string strip_blanks(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && is_blank(s[a])) ++a;
    while (b > a && is_blank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// A number written as text ("2.000000", " 30 ") or stored as a number.
std::optional<double> read_number(const json& v) {
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) return std::nullopt;
    const std::string s = strip_blanks(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
    return d;
}

// A whole number written as text ("-90", "12345678") or stored as a number.
std::optional<long long> read_whole(const json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (!v.is_string()) return std::nullopt;
    const std::string s = strip_blanks(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(s.c_str(), &end, 10);
    if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
    return n;
}

const json& member(const json& obj, const char* key) {
    static const json null_value;
    if (obj.is_object()) {
        auto it = obj.find(key);
        if (it != obj.end()) return *it;
    }
    return null_value;
}

long long dimension(const json& stream, const char* key) {
    return read_whole(member(stream, key)).value_or(0);
}

// A text member, or `fallback` when absent, not text or empty.
std::string text_or(const json& obj, const char* key, const std::string& fallback) {
    const json& v = member(obj, key);
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
    return fallback;
}

// Quarter turns of a video stream: the "rotate" tag, and where the tool
// reports the display matrix instead (ffprobe 5 and later no longer write
// the tag), the rotation of that side data.
long long rotation_of(const json& stream) {
    if (auto r = read_whole(member(member(stream, "tags"), "rotate"))) return std::llabs(*r);
    const json& side = member(stream, "side_data_list");
    if (side.is_array()) {
        for (const auto& entry : side) {
            if (auto r = read_number(member(entry, "rotation")); r && std::isfinite(*r))
                return std::llabs(std::llround(*r));
        }
    }
    return 0;
}

// The file's modification time as local "YYYY-MM-DD HH:MM"; "" when unknown.
std::string modified_stamp(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "";
    std::tm local{};
    if (localtime_r(&st.st_mtime, &local) == nullptr) return "";
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local));
}

}  // namespace

double round_half_even(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    // glibc prints the exact binary value, rounding to nearest with ties to
    // even, which is what decimal rounding of a double means.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return std::strtod(buf, nullptr);
}

json media_summary(const json& probe, const fs::path& current_place, const std::string& modified) {
    static const json empty = json::object();
    std::vector<const json*> videos, candidates;
    const json* audio = &empty;
    const json& streams = member(probe, "streams");
    if (streams.is_array()) {
        for (const auto& s : streams) {
            const json& type = member(s, "codec_type");
            if (type == "video") {
                videos.push_back(&s);
                if (!truthy(member(member(s, "disposition"), "attached_pic"))) candidates.push_back(&s);
            } else if (type == "audio" && audio == &empty) {
                audio = &s;
            }
        }
    }
    if (candidates.empty()) candidates = videos;  // only cover pictures: report them
    const json* video = &empty;
    long long best = -1;
    for (const json* s : candidates) {
        const long long area = dimension(*s, "width") * dimension(*s, "height");
        if (area > best) {
            best = area;
            video = s;
        }
    }

    double fps = parse_rate(text_or(*video, "avg_frame_rate", "0/1"));
    if (fps == 0) fps = parse_rate(text_or(*video, "r_frame_rate", "0/1"));

    long long w = dimension(*video, "width");
    long long h = dimension(*video, "height");
    const long long rot = rotation_of(*video);
    if (rot == 90 || rot == 270) std::swap(w, h);
    auto side = [](long long v) { return v != 0 ? std::to_string(v) : std::string("?"); };

    const json& format = member(probe, "format");
    const double duration = read_number(member(format, "duration")).value_or(0.0);
    const long long size = read_whole(member(format, "size")).value_or(0);

    json r = json::object();
    r["文件名"] = current_place.filename().string();
    r["分辨率"] = side(w) + " × " + side(h);
    r["时长(秒)"] = std::isfinite(duration) ? round_half_even(duration, 2) : 0.0;
    r["帧率"] = round_half_even(fps, 2);
    r["视频编码"] = text_or(*video, "codec_name", "?");
    r["音频编码"] = text_or(*audio, "codec_name", "无");
    r["文件大小(MB)"] = round_half_even(static_cast<double>(size) / 1024.0 / 1024.0, 1);
    r["路径"] = current_place.string();
    // The container's overall bit rate; from size and duration when the
    // tool does not write it.
    double bits = read_number(member(format, "bit_rate")).value_or(0.0);
    if (!(std::isfinite(bits) && bits > 0) && size > 0 && std::isfinite(duration) && duration > 0)
        bits = static_cast<double>(size) * 8.0 / duration;
    r["码率(kbps)"] = std::isfinite(bits) && bits > 0 ? std::llround(round_half_even(bits / 1000.0, 0)) : 0LL;
    r["修改时间"] = modified;
    return r;
}

double parse_rate(const std::string& rate) {
    const size_t slash = rate.find('/');
    if (slash == std::string::npos || rate.find('/', slash + 1) != std::string::npos) return 0;
    const auto num = read_number(json(rate.substr(0, slash)));
    const auto den = read_number(json(rate.substr(slash + 1)));
    if (!num || !den || *den == 0) return 0;
    const double r = *num / *den;
    return std::isfinite(r) ? r : 0;
}

std::optional<std::string> _find_ffprobe() {
    try {
        return core::_find_binary("ffprobe");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void _trash(const fs::path& path) { platform::trash(path); }

json Backend::open_output() {
    if (!source) return nullptr;
    const fs::path lib = _lib_dir();
    std::error_code ec;
    const fs::path shown = fs::exists(lib, ec) ? lib : *source;
    if (!platform::show_folder(shown)) return error_record(platform::file_manager_missing(shown));
    return nullptr;
}

json Backend::reveal(const std::string& orig) {
    if (!meta.contains(orig)) return nullptr;
    const fs::path place = _path(orig);
    if (!platform::select_file(place)) return error_record(platform::file_manager_missing(place));
    return nullptr;
}

json Backend::delete_files(const json& origs) {
    if (!source) return error_record("没有打开项目");
    json deleted = json::array();
    if (origs.is_array()) {
        for (const auto& item : origs) {
            if (!item.is_string()) continue;
            const std::string orig = item.get<std::string>();
            if (!meta.contains(orig)) continue;
            const fs::path place = _path(orig);
            std::error_code ec;
            if (fs::exists(fs::symlink_status(place, ec))) {
                try {
                    _trash(place);
                } catch (const std::exception& e) {
                    return error_record("移到废纸篓失败：" + place.filename().string() + "：" + e.what());
                }
            }
            for (auto& g : groups) {
                if (!g.is_object() || !g.contains("origs") || !g["origs"].is_array()) continue;
                json kept = json::array();
                for (const auto& o : g["origs"])
                    if (o != orig) kept.push_back(o);
                g["origs"] = std::move(kept);
            }
            meta.erase(orig);
            fp.erase(orig);
            deleted.push_back(orig);
        }
    }
    json remaining = json::array();
    for (auto& g : groups) {
        const bool has_clips = g.is_object() && g.contains("origs") && g["origs"].is_array() &&
                               !g["origs"].empty();
        if (has_clips) remaining.push_back(std::move(g));
    }
    groups = std::move(remaining);
    _persist();
    return json{{"ok", true}, {"deleted", deleted}};
}

json Backend::media_info(const std::string& orig) {
    if (!meta.contains(orig)) return error_record("找不到该视频");
    const auto ffprobe = _find_ffprobe();
    if (!ffprobe) return error_record("未找到 ffprobe");
    const fs::path place = _path(orig);
    json probe;
    try {
        core::ProcessOptions opts;
        opts.capture_err = false;
        const auto res = core::run_process({*ffprobe, "-v", "error", "-print_format", "json",
                                            "-show_format", "-show_streams", place.string()},
                                           opts);
        probe = json::parse(res.out);
    } catch (const std::exception& e) {
        return error_record(e.what());
    }
    return media_summary(probe, place, modified_stamp(place));
}

}  // namespace ostrel
