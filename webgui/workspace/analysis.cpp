// Analysis, re-grouping and scanning: which clips of the open project belong
// together.
//
// Clips are fingerprinted on the engine's worker pool and their sprite sheets
// made on a pool as well; the records are then written one by one in list
// order, so the outcome equals the one-at-a-time run. An analysis builds its
// records while the earlier ones are held aside and puts those back on any
// failure or cancellation, so a failed analysis never costs the project its
// records.
//
// Grouping cuts a merge history (kept, see merge_history.cpp) at the
// threshold (regroup.cpp); placing a new clip compares it with the board's
// clips through one row of the similarity matrix (placement.cpp).
#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/batch_adapt.hpp"
#include "core/discovery.hpp"
#include "core/errors.hpp"
#include "core/fileio.hpp"
#include "core/grouping.hpp"
#include "core/work_clock.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/clip_list.hpp"
#include "webgui/workspace/file_safety.hpp"
#include "webgui/workspace/library_texts.hpp"
#include "webgui/workspace/trash_records.hpp"
#include "webgui/workspace/regrouping.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

using namespace regrouping;

namespace {

const char* const CANCELLED = "已取消";

const char* const NO_CLIP_READ =
    "没能读取这个文件夹里的任何视频。\n"
    "如果是刚把 app 拷到这台电脑，多半是内置 ffmpeg 被 macOS 拦截了。\n"
    "解决：在终端运行 xattr -dr com.apple.quarantine /你的路径/Ostrel.app 再重开。";

// Runs task(i) for i = 0..n-1 on up to `jobs` threads, taking indices in
// order and stopping to take new ones once `cancel` is set. Every index taken
// is finished, so the finished ones are always 0..k-1; returns k. The first
// error other than a clip's own failure is rethrown after all threads end.
template <class Task>
size_t run_in_order_pool(size_t n, int jobs, const std::atomic<bool>& cancel, Task&& task) {
    if (jobs <= 0) jobs = core::available_cores();
    const size_t workers = std::min(n, static_cast<size_t>(jobs));
    std::mutex m;
    size_t next = 0;
    std::exception_ptr error;
    auto work = [&] {
        for (;;) {
            size_t i;
            {
                std::lock_guard<std::mutex> hold(m);
                if (next >= n || cancel || error) return;
                i = next++;
            }
            try {
                task(i);
            } catch (const core::ClipError&) {
                // the clip is skipped when its record is written
            } catch (...) {
                std::lock_guard<std::mutex> hold(m);
                if (!error) error = std::current_exception();
            }
        }
    };
    {
        std::vector<std::jthread> threads;
        for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
        work();
    }
    if (error) std::rethrow_exception(error);
    return next;
}

// A file name as the page can show it: bytes that are not UTF-8 become U+FFFD.
std::string shown_name(const fs::path& p) {
    const std::string name = p.filename().string();
    return json::parse(json(name).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// Entries of the source folder that are not taken as clips, listed as
// failed with the reason: clips whose name is not valid text (names travel
// as UTF-8, so they cannot be recorded), and entries with a clip's suffix
// that are no file to read (a folder, a pipe, a broken link).
json unnamed_clips(const Backend& b) {
    json out = json::array();
    if (!b.source) return out;
    for (const auto& p : core::list_videos(*b.source))
        if (!ws::valid_utf8(p.filename().string()))
            out.push_back(json{{"name", shown_name(p)}, {"error", core::CLIP_NAME_NOT_TEXT}});
    for (const auto& [p, reason] : core::unreadable_entries(*b.source))
        out.push_back(json{{"name", shown_name(p)}, {"error", reason}});
    return out;
}

// What a whole analysis or scan is expected to cost before its clips'
// headers are read: every clip a middling one.
double first_guess(size_t clips) {
    return static_cast<double>(clips) * (core::COST_READ_HEADER + core::clip_cost(core::ClipFacts{})) +
           core::COST_GROUP_PER_PAIR * static_cast<double>(clips) * static_cast<double>(clips);
}

// Reads `videos` for their records (progress under `phase`, each clip
// weighted on `clock` by its expected cost): their headers, then one ffmpeg
// run each for fingerprint and sprite sheet, then records them in list
// order. Returns the recorded clips; `cancelled` tells whether the run
// stopped early (only finished clips are recorded). Clips that fail with the
// engine's two errors are skipped and listed in `failed` as {"name",
// "error"} with the short reason.
std::vector<std::string> ingest_all(Backend& b, const std::vector<fs::path>& videos,
                                    const std::string& phase, bool is_new, bool& cancelled,
                                    json& failed, core::WorkClock& clock) {
    std::mutex progress_lock;
    const size_t n = videos.size();
    const int total = static_cast<int>(n);
    int posted = 0;
    auto post = [&](const std::string& ph, const fs::path& p) {
        std::lock_guard<std::mutex> hold(progress_lock);
        b._progress(ph, ++posted, total, p.filename().string(), &clock);
    };
    failed = unnamed_clips(b);
    cancelled = false;

    // Headers first (a few milliseconds each, in this process): the sheets'
    // rates and every clip's share of the time.
    const std::string ffprobe = _find_ffprobe().value_or("");
    std::vector<core::ClipFacts> facts(n);
    size_t ready = run_in_order_pool(n, b.jobs, b.cancel_requested, [&](size_t i) {
        post("读取视频信息", videos[i]);
        facts[i] = core::read_clip_facts_here(videos[i], ffprobe, &b.cancel_requested);
        clock.add(core::COST_READ_HEADER);
    });
    if (ready < n) {
        cancelled = true;
        return {};
    }
    std::vector<double> cost(n);
    double work = 0;
    for (size_t i = 0; i < n; ++i) work += cost[i] = core::clip_cost(facts[i]);
    clock.set_total(static_cast<double>(n) * core::COST_READ_HEADER + work +
                    core::COST_GROUP_PER_PAIR * static_cast<double>(n) * static_cast<double>(n));

    // One ffmpeg run per clip, side by side, each decoding with its share of
    // the cores.
    const int jobs = b.jobs > 0 ? b.jobs : core::available_cores();
    const int threads = core::ffmpeg_threads_for(std::min<int>(jobs, total));
    std::vector<std::optional<ClipIntake>> intakes(n);
    std::vector<std::string> reasons(n);
    posted = 0;
    ready = run_in_order_pool(n, jobs, b.cancel_requested, [&](size_t i) {
        post(phase, videos[i]);
        struct Done {
            core::WorkClock& c;
            double w;
            ~Done() { c.add(w); }  // a clip that fails has cost its share too
        } done{clock, cost[i]};
        try {
            intakes[i] = b._take_in(videos[i], facts[i], threads);
        } catch (const core::ClipError& e) {
            reasons[i] = e.what();
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::operation_canceled) throw;
        }
    });
    if (ready < n || b.cancel_requested) cancelled = true;
    for (size_t i = 0; i < ready; ++i)
        if (!intakes[i] && !reasons[i].empty())
            failed.push_back(json{{"name", shown_name(videos[i])}, {"error", reasons[i]}});

    std::vector<std::string> origs;
    for (size_t i = 0; i < ready; ++i) {
        if (!intakes[i]) continue;
        try {
            const std::string orig = b._ingest_with(videos[i], *intakes[i], false, is_new);
            record_clip_facts(b.meta[orig], intakes[i]->facts);
            origs.push_back(orig);
        } catch (const core::ClipError& e) {
            failed.push_back(json{{"name", shown_name(videos[i])}, {"error", e.what()}});
        }
    }
    return origs;
}


// The points of the clips an operation read are held for its own grouping
// only.
struct ForgetFreshPoints {
    Backend& b;
    ~ForgetFreshPoints() { b.fresh_points.reset(); }
};

}  // namespace

json Backend::analyze() {
    const ForgetFreshPoints forget{*this};
    if (!source) return error_record("没有打开项目");
    const std::vector<fs::path> videos = _source_videos();
    if (videos.empty()) {
        json e = error_record("这个文件夹里没有找到视频");
        if (json unnamed = unnamed_clips(*this); !unnamed.empty()) e["failed"] = std::move(unnamed);
        return e;
    }
    if (auto e = _tool_error()) return error_record(*e);

    // The new records are built in the fields themselves while the earlier
    // ones wait aside; they are put back unless the analysis succeeds.
    struct Aside {
        Backend& b;
        json meta, groups;
        std::map<std::string, Fingerprint> fp;
        std::string last_analysis;
        std::optional<double> threshold;
        bool done = false;
        ~Aside() {
            if (done) return;
            b.meta = std::move(meta);
            b.groups = std::move(groups);
            b.fp = std::move(fp);
            b.last_analysis = std::move(last_analysis);
            b.board_threshold = threshold;
        }
    } aside{*this, std::move(meta), groups, std::move(fp), last_analysis, board_threshold};
    meta = json::object();
    fp.clear();

    bool cancelled = false;
    json failed;
    core::WorkClock clock(first_guess(videos.size()));
    const std::vector<std::string> origs = ingest_all(*this, videos, "分析画面", false, cancelled, failed, clock);
    if (cancelled) return error_record(CANCELLED);
    if (origs.empty()) {
        json e = error_record(NO_CLIP_READ);
        e["failed"] = std::move(failed);
        return e;
    }

    _progress("分组", static_cast<int>(origs.size()), static_cast<int>(origs.size()), "", &clock);
    Grouping g = group_history(_merge_history(origs, true), origs.size(), std::nullopt);
    groups = _idx_groups_to_state(g.parts, origs);
    board_threshold = g.threshold;
    last_analysis = local_minute_stamp();
    _persist();
    aside.done = true;

    json r = _payload();
    r["last_analysis"] = last_analysis;
    r["threshold"] = g.threshold;
    r["suggested"] = optional_number(g.suggested);
    r["suggestion_note"] = g.note;
    r["merges"] = std::move(g.merges);
    r["failed"] = std::move(failed);
    return r;
}

json Backend::scan(double threshold) {
    const ForgetFreshPoints forget{*this};
    if (!source) return error_record("没有打开项目");
    if (auto e = _tool_error()) return error_record(*e);

    // Clips restored from the trash come back with their records, not as new ones.
    const std::vector<std::string> restored = restore_trashed_clips(*this);
    auto with_restored = [&](json r) {
        if (restored.empty()) return r;
        r["restored"] = restored.size();
        try {
            refresh_library_texts(*this);
        } catch (const std::exception& e) {
            r["library_error"] = "素材库里的清单和提示词表没能更新：" + ws::failure_text(e);
        }
        return r;
    };
    std::vector<fs::path> fresh;
    for (const auto& v : _source_videos())
        if (!meta.contains(v.filename().string())) fresh.push_back(v);
    _touch_scan_time();
    if (fresh.empty()) {
        if (restored.empty()) return json{{"new_count", 0}, {"last_scan", last_scan}, {"failed", unnamed_clips(*this)}};
        _persist();
        json r = _payload();
        r["new_count"] = 0;
        r["last_scan"] = last_scan;
        r["failed"] = unnamed_clips(*this);
        return with_restored(std::move(r));
    }

    bool cancelled = false;
    json failed;
    core::WorkClock clock(first_guess(fresh.size()));
    const std::vector<std::string> added = ingest_all(*this, fresh, "扫描新增", true, cancelled, failed, clock);
    // A cancelled scan keeps the clips it finished; with none there is nothing to keep.
    if (cancelled && added.empty()) return error_record(CANCELLED);

    if (groups.empty())
        groups.push_back(json{{"name", "组01"}, {"note", ""}, {"prompt", ""}, {"origs", json::array()}});
    _place_new(added, threshold);
    _persist();
    if (cancelled) return error_record(CANCELLED);

    json r = _payload();
    r["new_count"] = added.size();
    r["last_scan"] = last_scan;
    r["failed"] = std::move(failed);
    return with_restored(std::move(r));
}

std::optional<std::string> Backend::_tool_error() const {
    try {
        core::_find_ffmpeg();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

}  // namespace ostrel