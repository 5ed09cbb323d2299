/*
 * Rates the takes of board groups from figures stored in the clip records, and measures clips that
 * have no figures yet. board_ids brings the accepted group shapes down to lists of ids; rate_board
 * looks the ids up in b.meta, turns the records into TakeFacts and passes them to
 * core::rate_takes, with CopyFinder answering which takes are copies. suggest_picks returns that
 * result, while add_ratings merges it into a payload by group position and clip id. rate_clips
 * fills the records: worker threads write to separate result slots, and the calling thread moves
 * them into b.meta after the workers have ended.
 */
#include "webgui/workspace/take_rating.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <cmath>
#include <mutex>
#include <set>
#include <system_error>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/batch_adapt.hpp"
#include "core/errors.hpp"
#include "core/frame_sampling.hpp"
#include "core/fingerprint.hpp"
#include "core/similarity.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

namespace {

// A missing member and one of another type, null included, both give the fallback, so get is not
// reached with a type that would make it throw.
double number_or(const json& obj, const char* key, double fallback) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

std::string text_of(const json& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The clip ids of a board: lists of ids, BoardGroups ("clips") or
// GroupRecords ("origs"); each id once per group.
std::vector<std::vector<std::string>> board_ids(const json& groups) {
    std::vector<std::vector<std::string>> out;
    if (!groups.is_array()) return out;
    for (const auto& g : groups) {
        // A group of an unknown shape still adds an empty list, so list k of the result belongs to
        // group k of the input. add_ratings depends on that when it pairs them by position.
        auto& ids = out.emplace_back();
        std::set<std::string> seen;
        auto take = [&](const json& id) {
            // The insert succeeds at an id's first appearance, which keeps the order of the group:
            // a, b, a gives a, b.
            if (id.is_string() && seen.insert(id.get<std::string>()).second) ids.push_back(id.get<std::string>());
        };
        if (g.is_array()) {
            for (const auto& id : g) take(id);
        } else if (g.is_object()) {
            // The first of the three members that is an array decides, even when it is empty; the
            // later ones are then not looked at.
            if (auto c = g.find("clips"); c != g.end() && c->is_array()) {
                for (const auto& clip : *c)
                    if (clip.is_object() && clip.contains("id")) take(clip["id"]);
            } else if (auto o = g.find("origs"); o != g.end() && o->is_array()) {
                for (const auto& id : *o) take(id);
            } else if (auto it = g.find("items"); it != g.end() && it->is_array()) {
                for (const auto& item : *it)
                    if (item.is_object() && item.contains("id")) take(item["id"]);
            }
        }
    }
    return out;
}

json text_list(const std::vector<std::string>& v) {
    json out = json::array();
    for (const auto& s : v) out.push_back(s);
    return out;
}

}  // namespace

// A fact that is unknown or not positive is left out instead of stored as 0, and take_facts reads
// the missing member back as 0. Width and height go in together or not at all.
json quality_record(const core::ClipQuality& quality, const core::ClipFacts& facts) {
    json j = core::quality_json(quality);
    if (facts.bytes > 0) j["bytes"] = facts.bytes;
    if (facts.probed && facts.width > 0 && facts.height > 0) {
        j["width"] = facts.width;
        j["height"] = facts.height;
    }
    if (facts.probed && facts.duration > 0) j["seconds"] = facts.duration;
    return j;
}

// Uses the same parser as take_facts, so figures that rating cannot use also count as absent here,
// and rate_clips measures the clip again.
bool has_quality(const json& rec) {
    if (!rec.is_object()) return false;
    const auto it = rec.find("quality");
    return it != rec.end() && core::quality_from_json(*it).has_value();
}

core::TakeFacts take_facts(const json& rec) {
    core::TakeFacts t;
    if (!rec.is_object()) return t;
    const auto it = rec.find("quality");
    if (it == rec.end() || !it->is_object()) return t;
    t.quality = core::quality_from_json(*it);
    // Without accepted figures the file facts keep their defaults too, even if the record holds a
    // size or length.
    if (!t.quality) return t;
    t.width = static_cast<long long>(number_or(*it, "width", 0));
    t.height = static_cast<long long>(number_or(*it, "height", 0));
    t.seconds = number_or(*it, "seconds", 0);
    t.bytes = static_cast<long long>(number_or(*it, "bytes", 0));
    return t;
}

namespace {

// Which takes are copies of one another: the same content hash, or pictures
// alike by at least NEAR_COPY as the board measures them (the same values
// _sim gives: fingerprints fitted to the board, then the check of local
// detail, which can only lower a pair that alike). The clips are read and
// fitted once for the whole board, and each group's table is made when one
// of its pairs is first asked about.
class CopyFinder {
public:
    using Index = std::unordered_map<std::string_view, const json*>;
    // Keeps references, so `groups` and `records` must outlive the finder. The index points into
    // the clip records, which must not change while it is in use.
    CopyFinder(Backend& b, const std::vector<std::vector<std::string>>& groups, const Index& records)
        : b_(b), groups_(groups), records_(records) {}

    // i and j are positions in the group's id list. The cheap answer comes first: equal hashes
    // settle the pair before any fingerprint is read.
    bool copies(size_t group, size_t i, size_t j) {
        const auto& ids = groups_[group];
        const std::string hi = hash_of(ids[i]), hj = hash_of(ids[j]);
        // Two records without a hash would compare equal, so empty text is ruled out first.
        if (!hi.empty() && hi == hj) return true;
        // One table is held at a time. Asking group by group builds each table once; going back to
        // an earlier group would build it again.
        if (table_group_ != group) make_table(group);
        const auto& t = table_;
        if (!t[i] || !t[j]) return false;
        const double measured = tables_(Eigen::Index(*t[i]), Eigen::Index(*t[j]));
        // The detail check can only lower a value, so a pair measured at 0.97 is turned away
        // without it. Written as a negation, the test also turns away NaN.
        if (!(measured >= NEAR_COPY)) return false;
        Backend::DetailMemo& d = b_._detail_check();
        const auto at = Backend::_check_places(d, {ids[i], ids[j]});
        // When either clip has no place in the detail check, the measured value stands. Otherwise
        // a pair measured at 0.985 and adjusted to 0.96 is no copy.
        const double v = at[0] && at[1] ? d.check->adjusted(*at[0], *at[1], measured) : measured;
        return v >= NEAR_COPY;
    }

private:
    std::string hash_of(const std::string& id) const {
        const auto rec = records_.find(id);
        return rec == records_.end() ? std::string() : text_of(*rec->second, "hash");
    }
    // Every clip of the board with a fingerprint, fitted to the board.
    void read_all() {
        // Set before the reading, so a board that yields no fingerprints is not read again for the
        // next group; place_ then stays empty and only hashes can match.
        read_ = true;
        std::vector<std::string> all;
        std::set<std::string> seen;
        for (const auto& g : groups_)
            for (const auto& id : g)
                if (seen.insert(id).second) all.push_back(id);
        std::vector<std::string> kept;
        auto infos = b_._cached_infos(all, true, &kept);
        if (!infos || infos->empty()) return;
        fitted_ = core::apply_fit(*infos, b_._board_fit());
        // fitted_ has the order of `kept`, not of `all`, so positions must be taken from `kept`.
        for (size_t k = 0; k < kept.size(); ++k) place_.emplace(kept[k], k);
    }
    void make_table(size_t group) {
        if (!read_) read_all();
        table_group_ = group;
        table_.assign(groups_[group].size(), std::nullopt);
        std::vector<core::VideoInfo> subset;
        for (size_t i = 0; i < groups_[group].size(); ++i)
            if (const auto it = place_.find(groups_[group][i]); it != place_.end()) {
                // The row is the take's position among those with a fingerprint: for a, b, c where
                // b has none, table_ becomes 0, none, 1.
                table_[i] = subset.size();
                subset.push_back(fitted_[it->second]);
            }
        tables_ = subset.size() >= 2 ? core::similarity_matrix(subset, core::Centring::none) : core::SimMatrix();
        // A single clip leaves the matrix empty, so its row is taken back; otherwise copies could
        // index into a matrix without entries.
        if (subset.size() < 2) table_.assign(groups_[group].size(), std::nullopt);
    }

    Backend& b_;
    const std::vector<std::vector<std::string>>& groups_;
    const Index& records_;
    bool read_ = false;
    std::vector<core::VideoInfo> fitted_;
    std::unordered_map<std::string, size_t> place_;
    // No group has this number, so the first question that gets past the hashes makes a table.
    size_t table_group_ = SIZE_MAX;
    std::vector<std::optional<size_t>> table_;  // each take's row in tables_
    core::SimMatrix tables_;
};

}  // namespace

// A group whose ids are all unknown still gets its entry, which keeps the output groups at the
// positions of the input. Items are keyed by id, so a clip in two groups ends up with the rating
// from the later one.
json rate_board(Backend& b, const std::vector<std::vector<std::string>>& groups) {
    // The clips of each group that have a record (an ordered object is
    // searched member by member: looked up through an index).
    const auto records = ws::member_index(b.meta);
    // From here on, indices count the known takes, not the caller's ids: for a, x, b with no
    // record for x, index 1 is b. The facts, the finder and the pick must all use this numbering.
    std::vector<std::vector<std::string>> known(groups.size());
    for (size_t g = 0; g < groups.size(); ++g)
        for (const auto& id : groups[g])
            if (const auto rec = records.find(id); rec != records.end() && rec->second->is_object()) known[g].push_back(id);
    CopyFinder finder(b, known, records);
    json out_groups = json::array();
    json items = json::object();
    for (size_t gi = 0; gi < known.size(); ++gi) {
        const auto& ids = known[gi];
        std::vector<core::TakeFacts> takes;
        for (const auto& id : ids) takes.push_back(take_facts(*records.at(id)));
        const core::GroupRating rating =
            core::rate_takes(takes, [&](size_t i, size_t j) { return finder.copies(gi, i, j); });
        json g = json::object();
        g["suggested_pick"] = rating.pick ? json(ids[*rating.pick]) : json(nullptr);
        g["suggest_reasons"] = rating.pick ? text_list(rating.takes[*rating.pick].strengths) : json::array();
        g["suggest_note"] = rating.pick ? "" : rating.why_none;
        out_groups.push_back(std::move(g));
        for (size_t i = 0; i < ids.size(); ++i) {
            const core::TakeRating& r = rating.takes[i];
            std::vector<std::string> reasons = r.strengths;
            reasons.insert(reasons.end(), r.problems.begin(), r.problems.end());
            json item = json::object();
            // Rounded to three decimals, so 0.87654 becomes 0.877; null marks a take that has no
            // rating.
            item["quality"] = r.quality ? json(std::round(*r.quality * 1000) / 1000) : json(nullptr);
            item["reasons"] = text_list(reasons);
            item["figures"] = core::take_figures(takes[i], r);
            items[ids[i]] = std::move(item);
        }
    }
    return json{{"groups", std::move(out_groups)}, {"items", std::move(items)}};
}

// Changes the payload in place; one without a "groups" array is left as it was.
void add_ratings(Backend& b, json& payload) {
    auto groups = payload.find("groups");
    if (groups == payload.end() || !groups->is_array()) return;
    const json rated = rate_board(b, board_ids(*groups));
    const json& rg = rated["groups"];
    const json& ri = rated["items"];
    for (size_t k = 0; k < groups->size() && k < rg.size(); ++k) {
        json& g = (*groups)[k];
        for (const char* key : {"suggested_pick", "suggest_reasons", "suggest_note"}) g[key] = rg[k][key];
        if (auto it = g.find("items"); it != g.end() && it->is_array())
            for (auto& item : *it) {
                const std::string id = text_of(item, "id");
                // An id without a record has no entry in the ratings, and its item is left
                // untouched.
                if (const auto r = ri.find(id); r != ri.end())
                    for (const char* key : {"quality", "reasons", "figures"}) item[key] = (*r)[key];
            }
    }
}

// Rates the groups passed in, not b.groups, so the two may differ; only the clip records come from
// the backend.
json suggest_picks(Backend& b, const json& groups) {
    if (!b.proj) return error_record("没有打开项目");
    return rate_board(b, board_ids(groups));
}

json rate_clips(Backend& b, const json& budget) {
    if (!b.proj) return error_record("没有打开项目");
    double seconds = budget.is_number() ? budget.get<double>() : 2.0;
    // std::clamp must not be given a NaN, and infinity would become 30, so both go to the default
    // first. After the clamp, 0 gives 0.2 and 100 gives 30.
    if (!std::isfinite(seconds)) seconds = 2.0;
    seconds = std::clamp(seconds, 0.2, 30.0);

    // The board's clips without figures, in board order.
    std::vector<std::string> todo;
    std::set<std::string> seen;
    {
        // The index is valid only while b.meta is unchanged, so it ends with this block, before
        // the results are written. A clip found in two groups is queued once.
        const auto records = ws::member_index(b.meta);
        for (const auto& ids : board_ids(b.groups))
            for (const auto& id : ids) {
                const auto rec = records.find(id);
                if (rec != records.end() && !has_quality(*rec->second) && seen.insert(id).second) todo.push_back(id);
            }
    }
    if (todo.empty()) return json{{"rated", 0}, {"failed", 0}, {"left", 0}};

    std::vector<fs::path> places;
    for (const auto& id : todo) {
        // Paths are settled here on the calling thread, so the workers need no path methods of the
        // backend. When nothing exists at the first path, the original one is taken.
        fs::path p = b._path(id);
        std::error_code ec;
        if (!fs::exists(p, ec)) p = b._orig_path(id);
        places.push_back(p);
    }
    const std::string ffprobe = _find_ffprobe().value_or("");
    // No more workers than clips, and at least one: with 8 cores, b.jobs at 0 and 3 clips, this
    // gives 3.
    const int jobs = std::max(1, std::min<int>(b.jobs > 0 ? b.jobs : core::available_cores(), int(todo.size())));
    const int threads = core::ffmpeg_threads_for(jobs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);

    std::vector<std::optional<json>> results(todo.size());
    // Chars, not bools: std::vector<bool> packs its entries into shared bits, and workers writing
    // neighbouring ones would race. Each index goes to one worker, so the slots need no lock.
    std::vector<char> failed(todo.size(), 0);
    std::mutex m;
    size_t next = 0;
    bool stop = false;
    std::exception_ptr error;
    auto work = [&] {
        for (;;) {
            size_t i;
            {
                // The lock covers the choice of a clip, not its decoding. The deadline is tested
                // only here, so a clip begun in time is finished and the call can outlast its
                // budget.
                std::lock_guard<std::mutex> hold(m);
                // At least one clip per call, then none once the time is spent.
                if (stop || next >= todo.size() || b.cancel_requested ||
                    (next > 0 && std::chrono::steady_clock::now() >= deadline))
                    return;
                i = next++;
            }
            try {
                std::error_code ec;
                if (!fs::exists(places[i], ec)) throw core::RuntimeError(core::CLIP_CANNOT_OPEN);
                const core::ClipFacts facts = core::read_clip_facts_here(places[i], ffprobe, &b.cancel_requested);
                core::QualityMeter meter;
                core::for_each_frame(places[i], core::descriptor_request(facts, 1, threads, &b.cancel_requested),
                                     [&](const core::features::RgbImage& img) { meter.add(img); });
                if (const auto q = meter.result()) results[i] = quality_record(*q, facts);
                else failed[i] = 1;
            } catch (const core::ClipError&) {
                // A clip that cannot be read costs only itself; this worker goes on with the next
                // one.
                failed[i] = 1;
            } catch (const std::system_error& e) {
                // Cancelling ends the run without an error: clips measured before it are still
                // stored, and the interrupted one counts as left. Any other system error is kept
                // for the caller, the first one winning.
                std::lock_guard<std::mutex> hold(m);
                stop = true;
                if (e.code() != std::errc::operation_canceled && !error) error = std::current_exception();
            } catch (...) {
                // An exception that left a thread's function would end the program, so it is
                // carried over to the calling thread.
                std::lock_guard<std::mutex> hold(m);
                stop = true;
                if (!error) error = std::current_exception();
            }
        }
    };
    {
        // The calling thread is a worker too, hence one thread fewer is started. The jthreads join
        // when this block ends, and after that results, failed and error can be read without the
        // lock.
        std::vector<std::jthread> pool;
        for (int w = 1; w < jobs; ++w) pool.emplace_back(work);
        work();
    }
    // Comes before the records are touched, so a call that throws here stores none of its figures.
    if (error) std::rethrow_exception(error);
    int rated = 0, not_read = 0;
    for (size_t i = 0; i < todo.size(); ++i) {
        if (results[i]) {
            b.meta[todo[i]]["quality"] = std::move(*results[i]);
            ++rated;
        }
        not_read += failed[i];
    }
    if (rated > 0) b._persist(false);
    // Of 10 clips with 6 rated and 1 failed, 3 are left. A failed clip gets no mark in its record,
    // so the next call tries it again.
    const int left = static_cast<int>(todo.size()) - rated - not_read;
    return json{{"rated", rated}, {"failed", not_read}, {"left", left}};
}

}  // namespace ostrel
