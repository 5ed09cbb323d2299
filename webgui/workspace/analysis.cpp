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
// threshold; placing a new clip compares it with the board's clips through
// one row of the similarity matrix.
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
#include "webgui/workspace/util.hpp"

namespace ostrel {

namespace {

const char* const CANCELLED = "已取消";

const char* const NO_CLIP_READ =
    "没能读取这个文件夹里的任何视频。\n"
    "如果是刚把 app 拷到这台电脑，多半是内置 ffmpeg 被 macOS 拦截了。\n"
    "解决：在终端运行 xattr -dr com.apple.quarantine /你的路径/Ostrel.app 再重开。";

const double DEFAULT_THRESHOLD = 0.5;

// Merge values of an agglomeration, highest first (NaN last).
json merges_of(const core::MergeHistory& history) {
    std::vector<double> v = history.merge_values();
    std::stable_sort(v.begin(), v.end(), [](double a, double b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a > b;
    });
    json out = json::array();
    for (double x : v) out.push_back(x);
    return out;
}

json optional_number(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// One group per clip, in list order.
core::Partition singletons(size_t n) {
    core::Partition p;
    for (size_t i = 0; i < n; ++i) p.push_back({static_cast<int>(i)});
    return p;
}

// The clips grouped at `threshold`, or at the suggested threshold (the
// default when none can be suggested) when no threshold is given. Without a
// similarity table (some clip has no fingerprint) every clip is alone.
struct Grouping {
    core::Partition parts;
    std::optional<double> suggested;
    double threshold = DEFAULT_THRESHOLD;
    json merges = json::array();
};
Grouping group_history(const std::optional<Backend::CheckedHistory>& checked, size_t count,
                       std::optional<double> threshold) {
    Grouping g;
    if (!checked) {
        g.parts = singletons(count);
        g.threshold = threshold.value_or(DEFAULT_THRESHOLD);
        return g;
    }
    const core::MergeHistory* history = &checked->history;
    g.suggested = core::checked_suggestion(*history, checked->cut);
    g.threshold = threshold ? *threshold : g.suggested.value_or(DEFAULT_THRESHOLD);
    g.parts = core::cluster_by_threshold(*history, g.threshold);
    g.merges = merges_of(*history);
    return g;
}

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

// Clips of the source folder whose name is not valid text: they cannot be
// recorded (names travel as UTF-8), so they are listed as failed.
json unnamed_clips(const Backend& b) {
    json out = json::array();
    if (!b.source) return out;
    for (const auto& p : core::list_videos(*b.source))
        if (!ws::valid_utf8(p.filename().string()))
            out.push_back(json{{"name", shown_name(p)}, {"error", core::CLIP_NAME_NOT_TEXT}});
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

}  // namespace

namespace {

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
        bool done = false;
        ~Aside() {
            if (done) return;
            b.meta = std::move(meta);
            b.groups = std::move(groups);
            b.fp = std::move(fp);
            b.last_analysis = std::move(last_analysis);
        }
    } aside{*this, std::move(meta), groups, std::move(fp), last_analysis};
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
    last_analysis = local_minute_stamp();
    _persist();
    aside.done = true;

    json r = _payload();
    r["last_analysis"] = last_analysis;
    r["threshold"] = g.threshold;
    r["suggested"] = optional_number(g.suggested);
    r["merges"] = std::move(g.merges);
    r["failed"] = std::move(failed);
    return r;
}

// The clips that re-grouping arranges: those not yet exported.
std::vector<std::string> Backend::_uncommitted() const {
    std::vector<std::string> origs;
    for (const auto& [orig, rec] : meta.items())
        if (!truthy(rec.value("committed", json(false)))) origs.push_back(orig);
    return origs;
}

json Backend::threshold_merges() {
    json r = json::object();
    r["suggested"] = nullptr;
    r["merges"] = json::array();
    const std::vector<std::string> origs = _uncommitted();
    r["clips"] = origs.size();
    if (origs.empty()) return r;
    Grouping g = group_history(_merge_history(origs), origs.size(), std::nullopt);
    r["suggested"] = optional_number(g.suggested);
    r["merges"] = std::move(g.merges);
    return r;
}

json Backend::recluster(double threshold) {
    const std::vector<std::string> origs = _uncommitted();
    if (origs.empty()) return _payload();

    Grouping g = group_history(_merge_history(origs), origs.size(), threshold);
    groups = _idx_groups_to_state(g.parts, origs);
    _persist();

    json r = _payload();
    r["threshold"] = g.threshold;
    r["suggested"] = optional_number(g.suggested);
    r["merges"] = std::move(g.merges);
    return r;
}

json Backend::scan(double threshold) {
    const ForgetFreshPoints forget{*this};
    if (!source) return error_record("没有打开项目");
    if (auto e = _tool_error()) return error_record(*e);

    std::vector<fs::path> fresh;
    for (const auto& v : _source_videos())
        if (!meta.contains(v.filename().string())) fresh.push_back(v);
    _touch_scan_time();
    if (fresh.empty()) return json{{"new_count", 0}, {"last_scan", last_scan}, {"failed", unnamed_clips(*this)}};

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
    return r;
}

std::optional<std::vector<core::VideoInfo>> Backend::_cached_infos(const std::vector<std::string>& origs,
                                                                   bool skip_missing, std::vector<std::string>* kept) {
    std::vector<core::VideoInfo> infos;
    infos.reserve(origs.size());
    const auto index = ws::member_index(meta);
    for (const auto& orig : origs) {
        const auto it = index.find(orig);
        const json* found = it == index.end() ? nullptr : it->second;
        auto f = _get_fp(orig, found);
        // A clip without a record has no place or length to compare by.
        if (!f || !found) {
            if (skip_missing) continue;
            return std::nullopt;
        }
        const json& rec = *found;
        core::VideoInfo info;
        // The current place (_path) from the record found above.
        const auto rel = rec.find("rel");
        info.path = _orig_path(rel != rec.end() && rel->is_string() ? rel->get<std::string>() : orig);
        info.fingerprint = std::move(*f);
        info.frame_count = rec.contains("seconds") && rec["seconds"].is_number() ? rec["seconds"].get<int>() : 0;
        infos.push_back(std::move(info));
        if (kept) kept->push_back(orig);
    }
    return infos;
}

std::vector<std::string> Backend::_fit_set() const {
    std::vector<std::string> all, board;
    for (const auto& [orig, rec] : meta.items()) {
        if (truthy(rec.value("committed", json(false)))) continue;
        all.push_back(orig);
        if (!truthy(rec.value("isNew", json(false)))) board.push_back(orig);
    }
    // A board of a few clips (or one never analysed) is fitted with its new clips.
    return board.size() >= size_t(core::MIN_VIDEOS_FOR_CENTERING) ? board : all;
}

const core::BatchFit& Backend::_board_fit() {
    const std::vector<std::string> set = _fit_set();
    const std::string key = _clips_key(set);
    if (!fit_memo || fit_memo->first != key) {
        const auto infos = _cached_infos(set, true);
        fit_memo.emplace(key, core::fit_fingerprints(*infos));
    }
    return fit_memo->second;
}

Backend::DetailMemo& Backend::_detail_check(const std::vector<std::string>* origs,
                                            std::vector<core::VideoInfo>* fitted) {
    const std::vector<std::string> board = _fit_set();
    const std::vector<std::string> all = _uncommitted();
    const std::string key = _clips_key(board) + "/" + _clips_key(all);
    if (detail_memo && detail_memo->key == key) return *detail_memo;
    DetailMemo memo;
    memo.key = key;
    // Clips the caller has fitted already, when they are these (every one
    // with a fingerprint), need not be read and fitted again.
    const bool given = origs && fitted && *origs == all;
    const auto infos = given ? std::optional<std::vector<core::VideoInfo>>() : _cached_infos(all, true, &memo.origs);
    if (given) memo.origs = all;
    const std::set<std::string> on_board(board.begin(), board.end());
    std::vector<char> flags;
    std::vector<fs::path> files;
    std::vector<std::string> sigs;
    const auto index = ws::member_index(meta);
    for (size_t k = 0; k < memo.origs.size(); ++k) {
        const std::string& orig = memo.origs[k];
        memo.place.emplace(orig, k);
        flags.push_back(on_board.count(orig) ? 1 : 0);
        const json& rec = *index.at(orig);
        const json sig = rec.value("sig", json());
        const bool plain = sig.is_string() && ws::plain_component(sig.get<std::string>());
        files.push_back(fpdir && plain ? *fpdir / (sig.get<std::string>() + ".pts") : fs::path());
        sigs.push_back(plain ? sig.get<std::string>() : std::string());
    }
    const core::BatchFit& fit = _board_fit();
    // Read on the check's own threads: touches nothing of the Backend. The
    // points of clips just read come from memory while that lasts.
    std::weak_ptr<const std::unordered_map<std::string, core::ClipPoints>> fresh = fresh_points;
    auto points = [files, sigs, fresh](size_t k) -> std::optional<core::ClipPoints> {
        if (const auto held = fresh.lock())
            if (const auto it = held->find(sigs[k]); it != held->end()) return it->second;
        if (files[k].empty()) return std::nullopt;
        const auto bytes = core::read_file(files[k]);
        return bytes ? core::decode_points(*bytes) : std::nullopt;
    };
    memo.check = std::make_unique<core::DetailCheck>(given ? std::move(*fitted) : core::apply_fit(*infos, fit),
                                                     std::move(flags), fit.cut, std::move(points));
    detail_memo = std::move(memo);
    return *detail_memo;
}

std::vector<std::optional<size_t>> Backend::_check_places(const DetailMemo& d, const std::vector<std::string>& origs) {
    std::vector<std::optional<size_t>> out;
    out.reserve(origs.size());
    for (const auto& o : origs) {
        const auto it = d.place.find(o);
        // A clip outside the board (exported meanwhile) keeps its measures.
        out.push_back(it == d.place.end() ? std::nullopt : std::optional<size_t>(it->second));
    }
    return out;
}

std::optional<std::vector<core::VideoInfo>> Backend::_infos(const std::vector<std::string>& origs) {
    auto infos = _cached_infos(origs);
    if (!infos || infos->size() < 2) return std::nullopt;
    return core::apply_fit(*infos, _board_fit());
}

std::optional<core::SimMatrix> Backend::_sim(const std::vector<std::string>& origs) {
    auto infos = _infos(origs);
    if (!infos) return std::nullopt;
    core::SimMatrix sim = core::similarity_matrix(*infos, core::Centring::none);
    DetailMemo& d = _detail_check();
    const auto at = _check_places(d, origs);
    for (Eigen::Index i = 0; i < sim.rows(); ++i)
        for (Eigen::Index j = i + 1; j < sim.cols(); ++j)
            if (at[size_t(i)] && at[size_t(j)])
                sim(i, j) = sim(j, i) = d.check->adjusted(*at[size_t(i)], *at[size_t(j)], sim(i, j));
    return sim;
}

std::optional<core::SimTriangle> Backend::_sim_triangle(const std::vector<std::string>& origs) {
    auto infos = _infos(origs);
    if (!infos) return std::nullopt;
    core::SimTriangle tri = core::similarity_triangle(*infos, core::Centring::none);
    DetailMemo& d = _detail_check(&origs, &*infos);  // takes the fitted clips when it has none yet
    if (d.origs == origs) {
        // The whole board: its nearest clips read off this table, scored on all cores.
        d.check->adjust(tri);
    } else {
        const auto at = _check_places(d, origs);
        for (Eigen::Index i = 0; i < tri.n(); ++i)
            for (Eigen::Index j = i + 1; j < tri.n(); ++j)
                if (at[size_t(i)] && at[size_t(j)])
                    tri.at(i, j) = d.check->adjusted(*at[size_t(i)], *at[size_t(j)], tri(i, j));
    }
    return tri;
}

// The new clip's row of the similarity matrix over every listed clip plus
// itself: the same values as the whole matrix, at the cost of one row.
namespace {

// Clips in a fixed order, each once, with their places. The names are
// views of the groups' own texts (and the caller's), which must outlive it.
struct ClipOrder {
    std::vector<std::string_view> origs;
    std::unordered_map<std::string_view, size_t> place;
    void add(std::string_view o) {
        if (place.emplace(o, origs.size()).second) origs.push_back(o);
    }
    // Every clip the groups list, in board order.
    explicit ClipOrder(const json& groups_list) {
        for (const auto& g : groups_list) {
            if (!g.is_object() || !g.contains("origs") || !g["origs"].is_array()) continue;
            for (const auto& o : g["origs"])
                if (o.is_string()) add(o.get_ref<const std::string&>());
        }
    }
    std::vector<std::string> names() const { return {origs.begin(), origs.end()}; }
};

// The group whose members are on average most similar to a clip (the first
// of equal averages), when that average reaches the threshold. `row` holds
// the clip's similarity to every clip of `order` as the views show it: the
// numbers the compare view, the plot and a split show.
std::optional<size_t> best_of(const json& groups_list, const ClipOrder& order,
                              const std::vector<double>& row, double threshold) {
    double best_score = -2.0;
    std::optional<size_t> best;
    for (size_t gi = 0; gi < groups_list.size(); ++gi) {
        const json& g = groups_list[gi];
        if (!g.is_object() || !g.contains("origs") || !g["origs"].is_array()) continue;
        double sum = 0, lowest = 2.0;
        size_t count = 0;
        for (const auto& o : g["origs"]) {
            if (!o.is_string()) continue;
            const double v = row[order.place.at(o.get_ref<const std::string&>())];
            sum += v;
            lowest = std::min(lowest, v);
            ++count;
        }
        // A group only when the clip is alike to every clip of it by the
        // threshold: one that threshold would cut apart again is no place.
        if (count == 0 || lowest < threshold) continue;
        const double score = sum / static_cast<double>(count);
        if (score > best_score) {
            best_score = score;
            best = gi;
        }
    }
    if (best && best_score >= threshold) return best;
    return std::nullopt;
}

// Rows of the similarities of clips (fitted) as the views show them: the
// clips made ready once, their places in the board's check found once.
class CheckedRows {
public:
    CheckedRows(const std::vector<std::string>& names, const std::vector<core::VideoInfo>& infos,
                Backend::DetailMemo& d)
        : rows_(infos, core::Centring::none), places_(Backend::_check_places(d, names)), d_(d) {}
    std::vector<double> row(size_t k) const {
        std::vector<double> r = rows_.row(k);
        if (!places_[k]) return r;
        for (size_t j = 0; j < r.size(); ++j)
            if (j != k && places_[j]) r[j] = d_.check->adjusted(*places_[k], *places_[j], r[j]);
        return r;
    }

private:
    core::SimilarityRows rows_;
    std::vector<std::optional<size_t>> places_;
    Backend::DetailMemo& d_;
};

json own_group(const std::string& orig) {
    return json{{"name", ""}, {"note", ""}, {"prompt", ""}, {"origs", json::array({orig})}};
}

}  // namespace

std::optional<size_t> Backend::_best_group(const std::string& orig, const json& groups_list,
                                           double threshold) {
    if (!groups_list.is_array() || !_get_fp(orig)) return std::nullopt;
    ClipOrder order(groups_list);
    order.add(orig);
    const std::vector<std::string> names = order.names();
    const auto infos = _infos(names);
    if (!infos) return std::nullopt;
    return best_of(groups_list, order, CheckedRows(names, *infos, _detail_check()).row(order.place.at(orig)),
                   threshold);
}

void Backend::_place_new(const std::vector<std::string>& added, double threshold) {
    bool any_listed = false;
    for (const auto& g : groups)
        if (g.is_object() && g.contains("origs") && g["origs"].is_array() && !g["origs"].empty())
            any_listed = true;
    // Every clip a placement may compare, read and fitted once for all of
    // them. The fit leaves the new clips out and a pair's value does not
    // depend on the other clips compared, so each clip's row over this one
    // list holds what _best_group would find for it.
    std::optional<std::vector<core::VideoInfo>> infos;
    ClipOrder all(groups);
    for (const auto& orig : added) all.add(orig);
    const std::vector<std::string> names = all.names();
    if (any_listed) infos = _infos(names);
    std::optional<CheckedRows> rows;
    if (infos) rows.emplace(names, *infos, _detail_check());
    for (const auto& orig : added) {
        std::optional<size_t> choice;
        if (rows)
            choice = best_of(groups, all, rows->row(all.place.at(orig)), threshold);
        else if (any_listed)
            choice = _best_group(orig, groups, threshold);  // some clip cannot be compared: as one at a time
        if (choice)
            groups[*choice]["origs"].push_back(orig);
        else
            groups.push_back(own_group(orig));
    }
}

json Backend::_idx_groups_to_state(const core::Partition& idx_groups,
                                   const std::vector<std::string>& origs) const {
    json out = json::array();
    for (const auto& g : idx_groups) {
        json members = json::array();
        for (int i : g) members.push_back(origs.at(static_cast<size_t>(i)));
        out.push_back(json{{"name", ""}, {"note", ""}, {"prompt", ""}, {"origs", std::move(members)}});
    }
    return out;
}

void Backend::_touch_scan_time() { last_scan = local_minute_stamp(); }

std::optional<std::string> Backend::_tool_error() const {
    try {
        core::_find_ffmpeg();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

}  // namespace ostrel
