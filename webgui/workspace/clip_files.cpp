// Operations on single clip files: show the library folder or a clip in the
// file manager, move clips to the trash, and describe a clip with ffprobe.
#include "webgui/workspace/clip_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/clip_facts.hpp"
#include "core/discovery.hpp"
#include "core/errors.hpp"
#include "core/fileio.hpp"
#include "core/media_probe.hpp"
#include "core/process.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/file_safety.hpp"
#include "webgui/workspace/library_texts.hpp"
#include "webgui/workspace/trash_records.hpp"
#include "webgui/shell/platform.hpp"

namespace ostrel {

namespace {

using core::probe_number;
using core::probe_whole;

// Returns a reference, to a shared null when obj is not an object or lacks the key, so lookups can
// be chained without checks. The reference points into obj, which must outlive it.
const json& member(const json& obj, const char* key) {
    static const json null_value;
    if (obj.is_object()) {
        auto it = obj.find(key);
        if (it != obj.end()) return *it;
    }
    return null_value;
}

// A text member, or `fallback` when absent, not text or empty.
std::string text_or(const json& obj, const char* key, const std::string& fallback) {
    const json& v = member(obj, key);
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
    return fallback;
}

// The file's modification time as local "YYYY-MM-DD HH:MM"; "" when unknown.
std::string modified_stamp(const fs::path& file) {
    // stat follows symbolic links, so the time is that of the file a link points to.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "";
    std::tm local{};
    if (localtime_r(&st.st_mtime, &local) == nullptr) return "";
    char buf[32];
    // strftime returns the number of characters written, 16 for this format, which becomes the
    // string's length.
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local));
}

}  // namespace

void drop_clips(Backend& b, const std::vector<std::string>& origs) {
    const std::set<std::string> gone(origs.begin(), origs.end());
    for (auto& g : b.groups) {
        if (!g.is_object() || !g.contains("origs") || !g["origs"].is_array()) continue;
        json kept = json::array();
        for (const auto& o : g["origs"])
            if (!o.is_string() || gone.count(o.get<std::string>()) == 0) kept.push_back(o);
        g["origs"] = std::move(kept);
    }
    for (const auto& orig : origs) {
        b.meta.erase(orig);
        b.fp.erase(orig);
    }
}

void drop_empty_groups(json& groups) {
    json remaining = json::array();
    for (auto& g : groups) {
        const bool has_clips = g.is_object() && g.contains("origs") && g["origs"].is_array() && !g["origs"].empty();
        if (has_clips) remaining.push_back(std::move(g));
    }
    groups = std::move(remaining);
}

// Rounds by printing and reading back: 0.125 to two decimals gives 0.12, and 0.375 gives 0.38.
// Infinity and NaN come back unchanged. The buffer holds the largest double, 309 digits before the
// point, with plenty of room for decimals.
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
    const json* audio = &empty;
    if (const json& streams = member(probe, "streams"); streams.is_array()) {
        for (const auto& s : streams) {
            if (member(s, "codec_type") == "audio") {
                audio = &s;
                break;
            }
        }
    }
    const json* video = &core::chosen_video_stream(probe);

    double fps = parse_rate(text_or(*video, "avg_frame_rate", "0/1"));
    if (fps == 0) fps = parse_rate(text_or(*video, "r_frame_rate", "0/1"));

    const auto [w, h] = core::shown_size(*video);
    auto side = [](long long v) { return v != 0 ? std::to_string(v) : std::string("?"); };

    const json& format = member(probe, "format");
    const double duration = probe_number(member(format, "duration")).value_or(0.0);
    const long long size = probe_whole(member(format, "size")).value_or(0);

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
    double bits = probe_number(member(format, "bit_rate")).value_or(0.0);
    if (!(std::isfinite(bits) && bits > 0) && size > 0 && std::isfinite(duration) && duration > 0)
        bits = static_cast<double>(size) * 8.0 / duration;
    r["码率(kbps)"] = std::isfinite(bits) && bits > 0 ? std::llround(round_half_even(bits / 1000.0, 0)) : 0LL;
    r["修改时间"] = modified;
    // The size in bytes, for the page to write small files readably (KB).
    r["文件大小(字节)"] = size;
    return r;
}

// Accepts exactly one slash: "30000/1001" gives about 29.97, while "25", "1/2/3" and "0/0" give 0.
// Callers read 0 as no usable rate.
double parse_rate(const std::string& rate) {
    const size_t slash = rate.find('/');
    if (slash == std::string::npos || rate.find('/', slash + 1) != std::string::npos) return 0;
    const auto num = probe_number(json(rate.substr(0, slash)));
    const auto den = probe_number(json(rate.substr(slash + 1)));
    if (!num || !den || *den == 0) return 0;
    const double r = *num / *den;
    return std::isfinite(r) ? r : 0;
}

// Turns the exception of a failed search into an empty result, which media_info reports as an
// error record.
std::optional<std::string> _find_ffprobe() {
    try {
        return core::_find_binary("ffprobe");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void _trash(const fs::path& path) { platform::trash(path); }

// Null means there is nothing to report, which covers both success and no open project; only a
// failure to show the folder gives an error record.
json Backend::open_output() {
    if (!source) return nullptr;
    const fs::path lib = _lib_dir();
    std::error_code ec;
    // The library folder may not exist yet, and then the source folder is shown. The error_code
    // overload keeps a failed check from throwing.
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
    // The clips that go and their files. An exported clip can have two: its
    // file in the library folder and, after a copy, its first file, which a
    // later scan would bring back. Both go to the trash.
    std::vector<std::pair<std::string, std::vector<fs::path>>> targets;
    std::set<std::string> listed;
    if (origs.is_array()) {
        for (const auto& item : origs) {
            if (!item.is_string()) continue;
            const std::string orig = item.get<std::string>();
            if (!meta.contains(orig) || !listed.insert(orig).second) continue;
            std::vector<fs::path> places{_path(orig)};
            if (const fs::path first = _orig_path(orig);
                first.lexically_normal() != places[0].lexically_normal())
                places.push_back(first);
            // Never a file elsewhere (a folder made a link since the project was read).
            for (const fs::path& place : places)
                if (!_inside_source(place))
                    return error_record("移到废纸篓失败：" + place.filename().string() +
                                        "：它所在的文件夹在源文件夹之外，没有移动任何文件");
            targets.emplace_back(orig, std::move(places));
        }
    }

    // Written down before the first file goes, so that a move to the trash
    // cut short is finished when the project is opened again.
    const fs::path pending = *proj / ws::TRASH_INTENT;
    bool keep_pending = false;
    struct Pending {
        const fs::path& file;
        const bool& keep;
        bool written = false;
        ~Pending() {
            std::error_code ec;
            if (written && !keep) fs::remove(file, ec);
        }
    } record{pending, keep_pending};
    if (!targets.empty()) {
        json places = json::object();
        for (const auto& [orig, files] : targets) {
            json rels = json::array();
            for (const auto& f : files) rels.push_back(f.lexically_relative(*source).generic_string());
            places[orig] = std::move(rels);
        }
        try {
            core::write_file_atomic(pending, dump_file_json(json{{"places", std::move(places)}}));
            record.written = true;
        } catch (const std::exception& e) {
            return error_record("无法移到废纸篓：" + ws::failure_text(e));
        }
    }

    // The project without them is stored first: should that fail, no file
    // has gone anywhere; should the process stop while the files go, the
    // next opening finishes the move to the trash.
    const json meta_before = meta, groups_before = groups;
    const auto stored_before = core::read_file(_state_path());
    std::vector<std::string> going;
    for (const auto& [orig, files] : targets) going.push_back(orig);
    const json trash_before = trash_records;
    keep_trashed_records(*this, going);
    drop_clips(*this, going);
    drop_empty_groups(groups);
    try {
        _persist();
    } catch (const std::exception& e) {
        meta = meta_before;
        groups = groups_before;
        trash_records = trash_before;
        return error_record("无法移到废纸篓：" + ws::failure_text(e));
    }

    bool any_gone = false;
    for (size_t k = 0; k < targets.size(); ++k) {
        _progress("移到废纸篓", static_cast<int>(k) + 1, static_cast<int>(targets.size()), targets[k].first);
        for (const fs::path& place : targets[k].second) {
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(place, ec))) continue;
            try {
                _trash(place);
                any_gone = true;
            } catch (const std::exception& e) {
                // The clips whose files went stay out of the project, the
                // others stay in it as they were.
                meta = meta_before;
                groups = groups_before;
                forget_trashed_records(*this, std::vector<std::string>(going.begin() + static_cast<long>(k), going.end()));
                drop_clips(*this, std::vector<std::string>(going.begin(), going.begin() + static_cast<long>(k)));
                // This clip's file in the library may have gone already: it
                // is where its first file is, and no longer in the library.
                const std::string& orig = targets[k].first;
                if (!fs::exists(fs::symlink_status(_path(orig), ec)) && fs::exists(fs::symlink_status(_orig_path(orig), ec))) {
                    meta[orig]["rel"] = orig;
                    meta[orig]["committed"] = false;
                }
                try {
                    if (any_gone) {
                        _persist();
                    } else if (stored_before) {
                        _write_state(*stored_before);  // nothing went: the state file as it was
                    } else {
                        fs::remove(_state_path());
                        _note_state_file();
                    }
                } catch (const std::exception&) {
                    keep_pending = true;  // the next opening finishes what the stored project says
                }
                return error_record("移到废纸篓失败：" + place.filename().string() + "：" + e.what());
            }
        }
    }
    json deleted = json::array();
    for (const auto& orig : going) deleted.push_back(orig);
    json r{{"ok", true}, {"deleted", deleted}};
    // The library's list and prompt sheets no longer name the clips that went.
    if (any_gone) {
        try {
            refresh_library_texts(*this);
        } catch (const std::exception& e) {
            r["library_error"] = "素材库里的清单和提示词表没能更新：" + ws::failure_text(e);
        }
    }
    return r;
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
        opts.timeout = std::chrono::seconds(30);
        opts.cancel = &cancel_requested;
        std::vector<std::string> argv = {*ffprobe, "-v", "error", "-print_format", "json", "-show_format", "-show_streams"};
        std::optional<std::vector<std::string>> input;
        try {
            input = core::tool_input(place, &cancel_requested);
        } catch (const core::ClipError&) {
            // Nothing the tool may read (no media file): nothing known of it.
        }
        if (input) {
            argv.insert(argv.end(), input->begin(), input->end());
            const auto res = core::run_process(argv, opts);
            if (res.timed_out)
                return error_record("无法读取：" + place.filename().string() + "：" + core::CLIP_TIMED_OUT);
            probe = json::parse(res.out);
        } else {
            probe = json::object();
        }
    } catch (const std::exception& e) {
        return error_record(e.what());
    }
    return media_summary(probe, place, modified_stamp(place));
}

}  // namespace ostrel
