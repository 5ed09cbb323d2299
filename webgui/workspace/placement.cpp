// Placing clips added by a scan: each joins the group it is alike to in
// every member, the best such group by mean similarity, or a group of its own.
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
    const auto& copies = _copies();
    // The group a clip of the board (or one placed already) is in.
    const auto group_of = [&](const std::string& orig) -> std::optional<size_t> {
        for (size_t g = 0; g < groups.size(); ++g)
            if (groups[g].is_object() && groups[g].contains("origs") && groups[g]["origs"].is_array())
                for (const auto& o : groups[g]["origs"])
                    if (o.is_string() && o.get_ref<const std::string&>() == orig) return g;
        return std::nullopt;
    };
    for (const auto& orig : added) {
        std::optional<size_t> choice;
        // A copy of a clip goes where that clip is.
        if (const auto c = copies.find(orig); c != copies.end()) choice = group_of(c->second);
        if (choice) {
            groups[*choice]["origs"].push_back(orig);
            continue;
        }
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

void Backend::_touch_scan_time() { last_scan = local_minute_stamp(); }

}  // namespace ostrel
