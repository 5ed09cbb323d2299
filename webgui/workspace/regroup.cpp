// Re-grouping the clips not yet exported at another threshold (all of them,
// or all but those of the groups arranged by hand), and the merge values the
// threshold plot shows.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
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

namespace {

// The groups a re-grouping makes of the board: the kept groups (those
// arranged by hand, with only their clips still to be arranged), then the
// clips of the other groups as the cut of the whole board's history puts
// them, carrying over the texts of the groups they came from.
struct RegroupPlan {
    json groups = json::array();
    json dropped = json::array();
    size_t kept = 0;
};

RegroupPlan plan_regroup(const Backend& b, const std::vector<std::string>& origs, const Grouping& g,
                         bool keep_hand) {
    RegroupPlan plan;
    const std::set<std::string> arranged(origs.begin(), origs.end());
    std::set<std::string> held;
    json old_groups = json::array();
    std::vector<size_t> places;  // each old group's place on the board
    for (size_t at = 0; at < b.groups.size(); ++at) {
        const json& group = b.groups[at];
        if (!group.is_object()) continue;
        if (!keep_hand || !hand_made(group)) {
            old_groups.push_back(group);
            places.push_back(at);
            continue;
        }
        // Exported clips leave the board as they do from any re-grouping;
        // a group the user made empty stays, one whose clips all left goes.
        json kept = group;
        json members = json::array();
        const json listed = group.value("origs", json::array());
        for (const auto& o : listed)
            if (o.is_string() && arranged.count(o.get<std::string>()) && held.insert(o.get<std::string>()).second)
                members.push_back(o);
        if (members.empty() && !listed.empty()) continue;
        kept["origs"] = std::move(members);
        plan.groups.push_back(std::move(kept));
    }
    plan.kept = plan.groups.size();
    json fresh = json::array();
    for (const auto& part : g.parts) {
        json members = json::array();
        for (int i : part) {
            const std::string& o = origs.at(static_cast<size_t>(i));
            if (!held.count(o)) members.push_back(o);
        }
        if (!members.empty())
            fresh.push_back(json{{"name", ""}, {"note", ""}, {"prompt", ""}, {"origs", std::move(members)}});
    }
    // A group arranged by hand that comes out as it was stays the user's.
    std::set<std::set<std::string>> by_hand;
    for (const auto& group : old_groups) {
        if (!hand_made(group)) continue;
        std::set<std::string> members;
        for (const auto& o : group.value("origs", json::array()))
            if (o.is_string() && arranged.count(o.get<std::string>())) members.insert(o.get<std::string>());
        if (!members.empty()) by_hand.insert(std::move(members));
    }
    for (auto& f : fresh)
        if (by_hand.count(f["origs"].get<std::set<std::string>>())) f["hand"] = true;
    plan.dropped = carry_texts(old_groups, fresh, places);
    for (auto& d : plan.dropped)
        if (d["into"].is_number()) d["into"] = d["into"].get<size_t>() + plan.kept;
    for (auto& f : fresh) plan.groups.push_back(std::move(f));
    return plan;
}

// A plan as the preview tells it: each group's clips, and the name it would carry.
json told(RegroupPlan&& plan) {
    json groups_list = json::array(), names = json::array();
    for (const auto& g : plan.groups) {
        groups_list.push_back(g.value("origs", json::array()));
        names.push_back(g.value("name", ""));
    }
    return json{{"groups", std::move(groups_list)}, {"names", std::move(names)}, {"dropped", std::move(plan.dropped)},
                {"kept", plan.kept}};
}

}  // namespace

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

json Backend::recluster(double threshold, bool keep_hand) {
    const std::vector<std::string> origs = _uncommitted();
    if (origs.empty()) {
        // Nothing to re-group: the board as it is, without a threshold.
        json r = _payload();
        r.erase("threshold");
        return r;
    }

    Grouping g = group_history(_merge_history(origs), origs.size(), threshold);
    RegroupPlan plan = plan_regroup(*this, origs, g, keep_hand);
    groups = std::move(plan.groups);
    board_threshold = g.threshold;
    _persist();

    json r = _payload();
    r["threshold"] = g.threshold;
    r["suggested"] = optional_number(g.suggested);
    r["suggestion_note"] = g.note;
    r["merges"] = std::move(g.merges);
    r["dropped"] = std::move(plan.dropped);
    r["kept"] = plan.kept;
    return r;
}

json Backend::regroup_preview(double threshold) {
    const std::vector<std::string> origs = _uncommitted();
    json r = json::object();
    r["clips"] = origs.size();
    if (origs.empty()) return r;
    Grouping g = group_history(_merge_history(origs), origs.size(), threshold);
    r["all"] = told(plan_regroup(*this, origs, g, false));
    r["keep"] = told(plan_regroup(*this, origs, g, true));
    r["threshold"] = g.threshold;
    r["suggested"] = optional_number(g.suggested);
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
