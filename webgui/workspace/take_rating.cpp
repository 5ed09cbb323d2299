#include "webgui/workspace/take_rating.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <cmath>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/errors.hpp"
#include "core/frame_sampling.hpp"
#include "core/fingerprint.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

namespace {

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
        auto& ids = out.emplace_back();
        std::set<std::string> seen;
        auto take = [&](const json& id) {
            if (id.is_string() && seen.insert(id.get<std::string>()).second) ids.push_back(id.get<std::string>());
        };
        if (g.is_array()) {
            for (const auto& id : g) take(id);
        } else if (g.is_object()) {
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
    if (!t.quality) return t;
    t.width = static_cast<long long>(number_or(*it, "width", 0));
    t.height = static_cast<long long>(number_or(*it, "height", 0));
    t.seconds = number_or(*it, "seconds", 0);
    t.bytes = static_cast<long long>(number_or(*it, "bytes", 0));
    return t;
}

json rate_board(Backend& b, const std::vector<std::vector<std::string>>& groups) {
    json out_groups = json::array();
    json items = json::object();
    for (const auto& group : groups) {
        std::vector<std::string> ids;
        std::vector<core::TakeFacts> takes;
        std::vector<std::string> hashes;
        for (const auto& id : group) {
            const auto rec = b.meta.find(id);
            if (rec == b.meta.end() || !rec->is_object()) continue;
            ids.push_back(id);
            takes.push_back(take_facts(*rec));
            hashes.push_back(text_of(*rec, "hash"));
        }
        // The group's similarities are looked up only when copies matter.
        std::optional<std::optional<core::SimMatrix>> sim;
        const auto copies = [&](size_t i, size_t j) {
            if (!hashes[i].empty() && hashes[i] == hashes[j]) return true;
            if (!sim) sim = b._sim(ids);
            return *sim && (**sim)(Eigen::Index(i), Eigen::Index(j)) >= NEAR_COPY;
        };
        const core::GroupRating rating = core::rate_takes(takes, copies);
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
            item["quality"] = r.quality ? json(std::round(*r.quality * 1000) / 1000) : json(nullptr);
            item["reasons"] = text_list(reasons);
            item["figures"] = core::take_figures(takes[i], r);
            items[ids[i]] = std::move(item);
        }
    }
    return json{{"groups", std::move(out_groups)}, {"items", std::move(items)}};
}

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
                if (const auto r = ri.find(id); r != ri.end())
                    for (const char* key : {"quality", "reasons", "figures"}) item[key] = (*r)[key];
            }
    }
}

json suggest_picks(Backend& b, const json& groups) {
    if (!b.proj) return error_record("没有打开项目");
    return rate_board(b, board_ids(groups));
}

json rate_clips(Backend& b, const json& budget) {
    if (!b.proj) return error_record("没有打开项目");
    double seconds = budget.is_number() ? budget.get<double>() : 2.0;
    if (!std::isfinite(seconds)) seconds = 2.0;
    seconds = std::clamp(seconds, 0.2, 30.0);

    // The board's clips without figures, in board order.
    std::vector<std::string> todo;
    std::set<std::string> seen;
    for (const auto& ids : board_ids(b.groups))
        for (const auto& id : ids) {
            const auto rec = b.meta.find(id);
            if (rec != b.meta.end() && !has_quality(*rec) && seen.insert(id).second) todo.push_back(id);
        }
    if (todo.empty()) return json{{"rated", 0}, {"failed", 0}, {"left", 0}};

    std::vector<fs::path> places;
    for (const auto& id : todo) {
        fs::path p = b._path(id);
        std::error_code ec;
        if (!fs::exists(p, ec)) p = b._orig_path(id);
        places.push_back(p);
    }
    const std::string ffprobe = _find_ffprobe().value_or("");
    const int jobs = std::max(1, std::min<int>(b.jobs > 0 ? b.jobs : core::available_cores(), int(todo.size())));
    const int threads = core::ffmpeg_threads_for(jobs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);

    std::vector<std::optional<json>> results(todo.size());
    std::vector<char> failed(todo.size(), 0);
    std::mutex m;
    size_t next = 0;
    bool stop = false;
    std::exception_ptr error;
    auto work = [&] {
        for (;;) {
            size_t i;
            {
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
                failed[i] = 1;
            } catch (const std::system_error& e) {
                std::lock_guard<std::mutex> hold(m);
                stop = true;
                if (e.code() != std::errc::operation_canceled && !error) error = std::current_exception();
            } catch (...) {
                std::lock_guard<std::mutex> hold(m);
                stop = true;
                if (!error) error = std::current_exception();
            }
        }
    };
    {
        std::vector<std::jthread> pool;
        for (int w = 1; w < jobs; ++w) pool.emplace_back(work);
        work();
    }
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
    const int left = static_cast<int>(todo.size()) - rated - not_read;
    return json{{"rated", rated}, {"failed", not_read}, {"left", left}};
}

}  // namespace ostrel
