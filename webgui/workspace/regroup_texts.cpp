// Group names, notes and prompts through a re-grouping: the new groups take
// them from the old groups their clips came from, and nothing is lost
// without the caller being told.
#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "webgui/workspace/regrouping.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel::regrouping {

namespace {

// A missing or non-string member reads as empty, so an incomplete stored group needs no checks by
// the callers.
std::string text_of(const json& g, const char* key) {
    const auto it = g.find(key);
    return it != g.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has_texts(const json& g) {
    return !text_of(g, "name").empty() || !text_of(g, "note").empty() || !text_of(g, "prompt").empty();
}

// Returns a reference into `g`, or to the static empty array, so carry_texts can keep views of the
// clip names without copying them.
const json& clips_of(const json& g) {
    static const json none = json::array();
    const auto it = g.find("origs");
    return it != g.end() && it->is_array() ? *it : none;
}

// `mine` followed by `theirs` on a line of its own, each trimmed, once.
std::string joined(const std::string& mine, const std::string& theirs) {
    const std::string a = ws::trim_space(mine), b = ws::trim_space(theirs);
    // With nothing to add, `mine` comes back untrimmed.
    if (b.empty() || a == b) return mine;
    if (a.empty()) return b;
    return a + "\n" + b;
}

}  // namespace

// A `hand` member that is not a boolean counts as unmarked.
bool hand_made(const json& group) {
    const auto it = group.find("hand");
    return it != group.end() && it->is_boolean() && it->get<bool>();
}

json carry_texts(const json& old_groups, json& new_groups, const std::vector<size_t>& places) {
    // The keys view strings stored inside `new_groups`, so its clip lists must stay unchanged
    // while this map is read. A clip listed in two new groups counts for the first, as emplace
    // keeps the existing entry.
    std::unordered_map<std::string_view, size_t> where;  // clip -> new group
    for (size_t ni = 0; ni < new_groups.size(); ++ni)
        for (const auto& o : clips_of(new_groups[ni]))
            if (o.is_string()) where.emplace(o.get_ref<const std::string&>(), ni);

    // How many clips each old group gives each new group.
    struct Pair {
        size_t count, oi, ni;
    };
    std::vector<Pair> pairs;
    std::vector<std::vector<std::pair<size_t, size_t>>> given(old_groups.size());  // per old group: (new, count)
    for (size_t oi = 0; oi < old_groups.size(); ++oi) {
        std::vector<size_t> count(new_groups.size(), 0);
        std::vector<size_t> order;
        for (const auto& o : clips_of(old_groups[oi])) {
            if (!o.is_string()) continue;
            const auto it = where.find(o.get_ref<const std::string&>());
            if (it == where.end()) continue;
            // The old count is zero only on the first clip, so each new group enters `order` once.
            if (count[it->second]++ == 0) order.push_back(it->second);
        }
        std::sort(order.begin(), order.end());
        for (size_t ni : order) {
            pairs.push_back({count[ni], oi, ni});
            given[oi].emplace_back(ni, count[ni]);
        }
    }
    // `count` is compared with the sides swapped: larger counts come first, then lower `oi`, then
    // lower `ni`. Thus (3,1,0) precedes (2,0,0), which precedes (2,0,1).
    std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
        return std::tie(b.count, a.oi, a.ni) < std::tie(a.count, b.oi, b.ni);
    });
    std::vector<char> used_old(old_groups.size(), 0), used_new(new_groups.size(), 0);
    for (const auto& [count, oi, ni] : pairs) {
        // An old group without texts is skipped before anything is marked. If it gave 5 clips and
        // a group with texts gave 2, the latter's texts still reach the new group.
        if (used_old[oi] || used_new[ni] || !has_texts(old_groups[oi])) continue;
        used_old[oi] = used_new[ni] = 1;
        for (const char* key : {"name", "note", "prompt"}) new_groups[ni][key] = text_of(old_groups[oi], key);
    }

    json dropped = json::array();
    // Runs after all texts are placed. Any new group that an unplaced old group reaches is
    // therefore already taken by another, or their pair would have matched above.
    for (size_t oi = 0; oi < old_groups.size(); ++oi) {
        const json& old = old_groups[oi];
        if (used_old[oi] || !has_texts(old)) continue;
        json entry = {{"name", text_of(old, "name")}, {"note", text_of(old, "note")},
                      {"prompt", text_of(old, "prompt")}, {"from", oi < places.size() ? places[oi] : oi},
                      {"into", nullptr}};
        if (!given[oi].empty()) {
            // On equal counts the lower index ranks higher: from (0,2), (2,3), (4,3) this picks
            // new group 2.
            const auto most = std::max_element(given[oi].begin(), given[oi].end(), [](const auto& a, const auto& b) {
                return a.second != b.second ? a.second < b.second : a.first > b.first;
            });
            json& into = new_groups[most->first];
            // The name is not merged; it survives only in `entry`.
            into["note"] = joined(text_of(into, "note"), text_of(old, "note"));
            into["prompt"] = joined(text_of(into, "prompt"), text_of(old, "prompt"));
            // An index into `new_groups` alone; plan_regroup shifts it past the kept groups.
            entry["into"] = most->first;
        }
        dropped.push_back(std::move(entry));
    }
    return dropped;
}

}  // namespace ostrel::regrouping
