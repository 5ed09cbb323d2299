// Re-grouping the clips not yet exported at another threshold, and the
// merge values the threshold plot shows.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/batch_adapt.hpp"
#include "core/detail_check.hpp"
#include "core/grouping.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/regrouping.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

namespace regrouping {

namespace {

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

// One group per clip, in list order.
core::Partition singletons(size_t n) {
    core::Partition p;
    for (size_t i = 0; i < n; ++i) p.push_back({static_cast<int>(i)});
    return p;
}

}  // namespace

json optional_number(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

std::string no_suggestion_note(core::NoSuggestion why, size_t clips) {
    if (clips == 0) return "";
    if (why == core::NoSuggestion::all_distinct) return "没有两个素材像同一个镜头的镜次：每个素材单独一组，不建议阈值";
    return "素材太少，不建议阈值";
}

Grouping group_history(const std::optional<Backend::CheckedHistory>& checked, size_t count,
                       std::optional<double> threshold) {
    Grouping g;
    if (!checked) {
        g.parts = singletons(count);
        g.threshold = threshold.value_or(DEFAULT_THRESHOLD);
        if (count < 3) g.note = no_suggestion_note(core::NoSuggestion::too_few, count);
        return g;
    }
    const core::MergeHistory* history = &checked->history;
    g.suggested = core::checked_suggestion(*history, checked->cut);
    if (!g.suggested) g.note = no_suggestion_note(core::why_no_suggestion(*history), count);
    g.threshold = threshold ? *threshold : g.suggested.value_or(DEFAULT_THRESHOLD);
    g.parts = core::cluster_by_threshold(*history, g.threshold);
    g.merges = merges_of(*history);
    return g;
}

}  // namespace regrouping

using namespace regrouping;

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
    r["suggestion_note"] = g.note;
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
    r["suggestion_note"] = g.note;
    r["merges"] = std::move(g.merges);
    return r;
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

}  // namespace ostrel
