#include "core/detail_check.hpp"

#include "core/frame_sampling.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace ostrel::core {

namespace {

// Keeps `list` the `k` nearest, nearest first, equal values by index.
void offer(std::vector<std::pair<std::uint32_t, float>>& list, std::uint32_t j, double v, int k) {
    const auto before = [](const std::pair<std::uint32_t, float>& a, const std::pair<std::uint32_t, float>& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    };
    const std::pair<std::uint32_t, float> item{j, float(v)};
    if (int(list.size()) >= k && !before(item, list.back())) return;
    list.insert(std::upper_bound(list.begin(), list.end(), item, before), item);
    if (int(list.size()) > k) list.pop_back();
}

}  // namespace

DetailCheck::DetailCheck(std::vector<VideoInfo> fitted, std::vector<char> board, std::optional<double> cut,
                         PointsOf points, DetailRules rules)
    : fitted_(std::move(fitted)),
      board_(std::move(board)),
      cut_(cut),
      points_of_(std::move(points)),
      rules_(rules),
      neighbours_(fitted_.size()),
      n_(fitted_.size()) {
    if (!board_.empty() && board_.size() != n_)
        throw std::invalid_argument("detail check: board flags do not match the clips");
}

DetailCheck::DetailCheck(std::vector<VideoInfo> fitted, std::vector<char> board, std::optional<double> cut,
                         ScoreOf score, DetailRules rules)
    : DetailCheck(std::move(fitted), std::move(board), cut, PointsOf{}, rules) {
    score_of_ = std::move(score);
}

std::uint64_t DetailCheck::key(size_t i, size_t j) {
    const auto [a, b] = std::minmax(i, j);
    return (std::uint64_t(a) << 32) | std::uint64_t(b);
}

const DetailCheck::Neighbours& DetailCheck::neighbours(size_t i) {
    auto& slot = neighbours_[i];
    if (slot) return *slot;
    slot.emplace();
    if (!cut_ || n_ < 2) return *slot;
    if (!rows_) rows_.emplace(fitted_, Centring::none);
    const std::vector<double> row = rows_->row(i);
    const double floor = *cut_ - rules_.band;
    // A board clip's nearest are among the board.
    const bool own = on_board(i);
    for (size_t j = 0; j < n_; ++j)
        if (j != i && row[j] >= floor && (!own || on_board(j))) offer(*slot, std::uint32_t(j), row[j], rules_.neighbours);
    trim(*slot);
    return *slot;
}

void DetailCheck::take_neighbours(const SimTriangle& measured) {
    const size_t n = n_;
    for (auto& slot : neighbours_) slot.emplace();
    if (!cut_ || n < 2) return;
    const float floor = float(*cut_ - rules_.band);
    // What a value must reach to enter each clip's list (its last entry once
    // the list is full), side by side so that most values are turned away
    // without a look at the lists.
    std::vector<float> admit(n, floor);
    const auto take = [&](size_t x, size_t y, double v) {
        auto& list = *neighbours_[x];
        offer(list, std::uint32_t(y), v, rules_.neighbours);
        if (int(list.size()) >= rules_.neighbours) admit[x] = list.back().second;
    };
    // One pass over the table in its own order: row by row of each tile.
    constexpr size_t T = SimTriangle::TILE;
    const double* data = measured.data();
    for (size_t t = 0; t * T < n; ++t) {
        const double* tile = data + SimTriangle::tile_start(t, n);
        for (size_t j = t * T; j < n; ++j)
            for (size_t r = 0; r < T; ++r) {
                const size_t i = t * T + r;
                if (i >= j) continue;
                const double v = tile[(j - t * T) * T + r];
                const float f = float(v);
                if (!(f >= floor)) continue;
                // A board clip's nearest are among the board.
                if (f >= admit[i] && (!on_board(i) || on_board(j))) take(i, j, v);
                if (f >= admit[j] && (!on_board(j) || on_board(i))) take(j, i, v);
            }
    }
    for (auto& slot : neighbours_) trim(*slot);
    all_listed_ = true;
    // Every clip's nearest are known: the fingerprints are not needed again.
    std::vector<VideoInfo>().swap(fitted_);
}

void DetailCheck::trim(Neighbours& list) const {
    if (list.empty()) return;
    const float least = list.front().second - float(rules_.spread);
    while (!list.empty() && list.back().second < least) list.pop_back();
}

const std::optional<ClipPoints>& DetailCheck::points(size_t i) {
    auto it = points_.find(i);
    if (it == points_.end()) {
        // Only what the views of one board touch: a few clips at a time.
        if (points_.size() >= 4096) points_.clear();
        it = points_.emplace(i, points_of_ ? points_of_(i) : std::nullopt).first;
    }
    return it->second;
}

int DetailCheck::score(size_t i, size_t j, int need) {
    const std::uint64_t k = key(i, j);
    auto it = scores_.find(k);
    // A count below the cap it was found with is exact; one at its cap
    // serves any need up to that cap.
    if (it != scores_.end() && (it->second.value < it->second.cap || need <= it->second.cap))
        return std::min(it->second.value, need);
    Score s{-1, DETAIL_SCORE_CAP};
    if (score_of_) {
        s.value = score_of_(i, j);
    } else {
        const auto& a = points(i);
        const auto& b = points(j);
        if (a && b) s = {detail_score(*a, *b, need), need};
    }
    scores_[k] = s;
    return std::min(s.value, need);
}

bool DetailCheck::listed(size_t i, size_t j) {
    const auto has = [](const Neighbours& list, size_t x) {
        return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == x; });
    };
    // A board clip never lists a clip added since: only the other's list can.
    if (on_board(i) && !on_board(j)) return has(neighbours(j), i);
    if (!on_board(i) && on_board(j)) return has(neighbours(i), j);
    return has(neighbours(i), j) || has(neighbours(j), i);
}

bool DetailCheck::tied_by_known(size_t i, size_t j) const {
    const auto known = [&](size_t x, size_t z) {
        const auto it = scores_.find(key(x, z));
        return it != scores_.end() && it->second.value >= rules_.matched;
    };
    const auto has = [](const Neighbours& list, size_t x) {
        return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == x; });
    };
    for (size_t x : {i, j})
        for (const auto& [z, v] : *neighbours_[x]) {
            if (z == i || z == j) continue;
            const auto& nz = *neighbours_[z];
            // Listed with both (every list is at hand here) and matched with both.
            const bool li = has(*neighbours_[i], z) || has(nz, i), lj = has(*neighbours_[j], z) || has(nz, j);
            if (li && lj && known(i, z) && known(j, z)) return true;
        }
    return false;
}

bool DetailCheck::tied(size_t i, size_t j) {
    // The scores found so far first: the answer is the same, and most often
    // no further pair needs scoring for it.
    if (neighbours_[i] && neighbours_[j] && all_listed_ && tied_by_known(i, j)) return true;
    const auto ties = [&](size_t z) {
        return z != i && z != j && listed(i, z) && listed(j, z) && score(i, z, rules_.matched) >= rules_.matched &&
               score(j, z, rules_.matched) >= rules_.matched;
    };
    for (size_t x : {i, j}) {
        // Copied: listed() may fill other clips' lists meanwhile.
        const Neighbours near = neighbours(x);
        for (const auto& [z, v] : near)
            if (ties(z)) return true;
    }
    return false;
}

double DetailCheck::decide(size_t i, size_t j, double measured) {
    if (!cut_ || i == j || !listed(i, j)) return measured;
    const double cut = *cut_;
    // At the raised level or above only a fall could change the pair, and a
    // clip that matches both of them well rules that out: no need to score
    // the pair itself.
    const bool raised = measured >= cut + rules_.margin;
    if (raised && tied(i, j)) return measured;
    const int g = score(i, j, rules_.matched);
    if (g < 0) return measured;
    if (g >= rules_.matched) return std::max(measured, cut + rules_.margin);
    // A pair its measure already puts below the cut stays as measured.
    if (measured < cut - rules_.margin) return measured;
    // The best match of each clip among its own nearest, the other one left out.
    const auto best_other = [&](size_t x, size_t y) {
        int best = -1;
        for (const auto& [z, v] : neighbours(x))
            if (z != y) best = std::max(best, score(x, z, DETAIL_SCORE_CAP));
        return best;
    };
    // One clip matches another of its nearest much better than this one,
    // and the other clip does too or matches none of its nearest well (its
    // takes are not among the clips); a clip that matches another about as
    // well as this one leaves the pair as it is.
    const int oi = best_other(i, j), oj = best_other(j, i);
    const auto clearly_better = [&](int o) {
        return o >= rules_.matched && double(o) >= rules_.contrast * double(std::max(g, 4));
    };
    const auto as_well = [&](int o) {
        return o >= rules_.matched && double(o) < rules_.alike * double(std::max(g, 4));
    };
    if (!(clearly_better(oi) && clearly_better(oj)) || as_well(oi) || as_well(oj)) return measured;
    // A clip that matches both well ties them together after all.
    if (!raised && tied(i, j)) return measured;
    return std::min(measured, cut - rules_.drop);
}

double DetailCheck::adjusted(size_t i, size_t j, double measured) { return decide(i, j, measured); }

DetailCheck::Seen DetailCheck::seen(size_t i, size_t j) {
    Seen s;
    s.listed = listed(i, j);
    s.score = score(i, j, DETAIL_SCORE_CAP);
    for (const auto& [z, v] : neighbours(i))
        if (z != j) s.best_i = std::max(s.best_i, score(i, z, DETAIL_SCORE_CAP));
    for (const auto& [z, v] : neighbours(j))
        if (z != i) s.best_j = std::max(s.best_j, score(j, z, DETAIL_SCORE_CAP));
    return s;
}

void DetailCheck::adjust(SimTriangle& measured) {
    take_neighbours(measured);
    if (!cut_) return;
    // Every listed pair, once.
    std::vector<std::uint64_t> pairs;
    for (size_t i = 0; i < neighbours_.size(); ++i)
        for (const auto& [j, v] : *neighbours_[i]) pairs.push_back(key(i, j));
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    const unsigned workers = unsigned(std::clamp(available_cores(), 1, 64));
    const auto on_all_cores = [&](size_t count, const auto& task) {
        std::atomic<size_t> next{0};
        std::vector<std::jthread> pool;
        for (unsigned w = 0; w < workers; ++w)
            pool.emplace_back([&] {
                for (size_t k; (k = next++) < count;) task(k);
            });
    };
    const auto ends = [](std::uint64_t k) { return std::pair{size_t(k >> 32), size_t(k & 0xffffffffu)}; };
    // The scores of `which` pairs, found on all cores and kept.
    std::vector<std::optional<ClipPoints>> pts;
    const auto score_pairs = [&](const std::vector<std::uint64_t>& which, int cap) {
        std::vector<Score> found(which.size(), Score{-1, DETAIL_SCORE_CAP});
        on_all_cores(which.size(), [&](size_t k) {
            const auto [i, j] = ends(which[k]);
            if (score_of_) found[k].value = score_of_(i, j);
            else if (pts[i] && pts[j]) found[k] = Score{detail_score(*pts[i], *pts[j], cap), cap};
        });
        for (size_t k = 0; k < which.size(); ++k) scores_[which[k]] = found[k];
    };
    std::vector<char> wanted(n_, 0);
    size_t clips = 0;
    for (std::uint64_t k : pairs) {
        const auto [i, j] = ends(k);
        clips += !wanted[i] + !wanted[j];
        wanted[i] = wanted[j] = 1;
    }
    if (score_of_ || clips <= MAX_HELD_CLIPS) {
        // Every clip's points held: the pairs each clip makes with its
        // nearest and the pairs below the raised level first; then the
        // others, but those a clip already found ties together, whose own
        // score no decision needs.
        pts.resize(n_);
        on_all_cores(pts.size(), [&](size_t i) {
            if (wanted[i] && points_of_) pts[i] = points_of_(i);
        });
        std::vector<std::uint64_t> first, later;
        for (std::uint64_t k : pairs) {
            const auto [i, j] = ends(k);
            const auto& ni = *neighbours_[i];
            const auto& nj = *neighbours_[j];
            const bool nearest = (!ni.empty() && ni.front().first == j) || (!nj.empty() && nj.front().first == i);
            (nearest || measured(Eigen::Index(i), Eigen::Index(j)) < *cut_ + rules_.margin ? first : later).push_back(k);
        }
        // Whether they match first; then, around the pairs that do not and
        // may fall, how well their clips match the others.
        score_pairs(first, rules_.matched);
        std::erase_if(later, [&](std::uint64_t k) {
            const auto [i, j] = ends(k);
            return tied_by_known(i, j);
        });
        score_pairs(later, rules_.matched);
        std::vector<std::uint64_t> closer;
        for (std::uint64_t k : pairs) {
            const auto it = scores_.find(k);
            const auto [i, j] = ends(k);
            if (it == scores_.end() || it->second.value < 0 || it->second.value >= rules_.matched ||
                measured(Eigen::Index(i), Eigen::Index(j)) < *cut_ - rules_.margin)
                continue;
            for (size_t x : {i, j})
                for (const auto& [z, v] : *neighbours_[x])
                    if (const auto jt = scores_.find(key(x, z)); jt == scores_.end() || jt->second.value == jt->second.cap)
                        closer.push_back(key(x, z));
        }
        std::sort(closer.begin(), closer.end());
        closer.erase(std::unique(closer.begin(), closer.end()), closer.end());
        score_pairs(closer, DETAIL_SCORE_CAP);
    } else {
        // Many clips: the scores a frame at a time, so that only one frame's
        // points are held at once, the second only for the pairs whose
        // first did not say enough already.
        std::vector<int> found(pairs.size(), -1);
        std::vector<size_t> todo(pairs.size());
        for (size_t k = 0; k < todo.size(); ++k) todo[k] = k;
        for (int f = 0; f < DETAIL_FRAMES && !todo.empty(); ++f) {
            std::fill(wanted.begin(), wanted.end(), 0);
            for (size_t k : todo) wanted[ends(pairs[k]).first] = wanted[ends(pairs[k]).second] = 1;
            std::vector<std::optional<FramePoints>> frame(n_);
            on_all_cores(frame.size(), [&](size_t i) {
                if (!wanted[i] || !points_of_) return;
                if (auto p = points_of_(i)) frame[i] = std::move(p->frames[size_t(f)]);
            });
            on_all_cores(todo.size(), [&](size_t t) {
                const auto [i, j] = ends(pairs[todo[t]]);
                if (frame[i] && frame[j]) found[todo[t]] = std::max(found[todo[t]], frame_matches(*frame[i], *frame[j]));
            });
            std::erase_if(todo, [&](size_t k) { return found[k] < 0 || found[k] >= DETAIL_SCORE_CAP; });
        }
        for (size_t k = 0; k < pairs.size(); ++k) scores_[pairs[k]] = Score{found[k], DETAIL_SCORE_CAP};
    }

    for (std::uint64_t k : pairs) {
        const size_t i = size_t(k >> 32), j = size_t(k & 0xffffffffu);
        measured.at(Eigen::Index(i), Eigen::Index(j)) = decide(i, j, measured(Eigen::Index(i), Eigen::Index(j)));
    }
}

CheckedSimilarity checked_similarity(std::span<const VideoInfo> infos, const BatchFit& fit,
                                     const std::vector<std::optional<ClipPoints>>& points, const DetailRules& rules) {
    const std::vector<VideoInfo> fitted = apply_fit(infos, fit);
    SimTriangle tri = similarity_triangle(fitted, Centring::none);
    DetailCheck check(fitted, {}, fit.cut, [&](size_t k) { return k < points.size() ? points[k] : std::nullopt; },
                      rules);
    check.adjust(tri);
    const Eigen::Index n = tri.n();
    SimMatrix sim(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = i; j < n; ++j) sim(i, j) = sim(j, i) = tri(i, j);
    return {std::move(sim), fit.cut_of_all ? check.cut() : std::nullopt};
}

namespace {

// The history's merge values without those at 1 or above (copies).
std::vector<double> decided_values(const MergeHistory& history) {
    std::vector<double> v = history.merge_values();
    std::erase_if(v, [](double x) { return x >= 1.0; });
    return v;
}

}  // namespace

NoSuggestion why_no_suggestion(const MergeHistory& history) {
    const std::vector<double> v = decided_values(history);
    // Clips that are not copies of one another: the merges left, plus one.
    if (v.size() + 1 < 3) return NoSuggestion::too_few;
    if (!(v[0] >= ALIKE_LEVEL)) return NoSuggestion::all_distinct;
    return NoSuggestion::none;
}

std::optional<double> checked_suggestion(const MergeHistory& history, std::optional<double> cut,
                                         const DetailRules& rules) {
    if (why_no_suggestion(history) != NoSuggestion::none) return std::nullopt;
    const std::vector<double> v = decided_values(history);
    // The gap rule over the values left: the largest gap, or within the zone
    // of high similarity when no gap is clearly wide.
    size_t b = 0;
    for (size_t i = 1; i + 1 < v.size(); ++i)
        if (v[i] - v[i + 1] > v[b] - v[b + 1]) b = i;
    if (v.size() >= 2 && v[b] - v[b + 1] < SUGGEST_BIG_GAP) {
        std::optional<size_t> zone;
        for (size_t i = 0; i + 1 < v.size(); ++i)
            if (v[i] >= SUGGEST_SIMILAR_ZONE && (!zone || v[i] - v[i + 1] > v[*zone] - v[*zone + 1])) zone = i;
        if (zone) b = *zone;
    }
    double s = v.size() >= 2 ? (v[b] + v[b + 1]) / 2.0 : ALIKE_LEVEL;
    if (cut) s = std::clamp(s, *cut, *cut + rules.margin);
    return std::max(s, ALIKE_LEVEL);
}

}  // namespace ostrel::core
