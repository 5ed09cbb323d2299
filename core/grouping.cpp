#include "core/grouping.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <limits>
#include <stdexcept>

namespace ostrel::core {

namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// NaN counts as the lowest similarity: it is read as minus infinity, so it
// never wins a search against a number and the element-wise minimum of a
// merge keeps it.
double similarity_value(double v) { return std::isnan(v) ? NEG_INF : v; }

// The n x n working copy of the fast agglomeration: not zero-filled (every
// entry is written before use) and, being large, asked for on huge pages,
// which spares a page fault per 4 KiB (a large share of the run time on
// virtual machines).
class WorkTable {
public:
    explicit WorkTable(size_t count) {
        constexpr size_t HUGE_PAGE = size_t(2) << 20;
        const size_t bytes = std::max<size_t>(count * sizeof(double), 1);
        if (bytes >= HUGE_PAGE) {
            const size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
            data_ = static_cast<double*>(std::aligned_alloc(HUGE_PAGE, rounded));
            if (data_) ::madvise(data_, rounded, MADV_HUGEPAGE);
        } else {
            data_ = static_cast<double*>(std::malloc(bytes));
        }
        if (!data_) throw std::bad_alloc();
    }
    ~WorkTable() { std::free(data_); }
    WorkTable(const WorkTable&) = delete;
    WorkTable& operator=(const WorkTable&) = delete;
    double* data() const { return data_; }

private:
    double* data_ = nullptr;
};

void require_square(const SimMatrix& sim) {
    if (sim.rows() != sim.cols()) throw std::invalid_argument("similarity matrix must be square");
}

}  // namespace

MergeHistory::MergeHistory(int n, std::vector<Merge> merges) : n_(n), merges_(std::move(merges)) {
    if (n < 0 || merges_.size() != static_cast<size_t>(n > 0 ? n - 1 : 0))
        throw std::invalid_argument("MergeHistory: n - 1 merges expected");
}

// Replays the first t merges. Members are kept in linked lists (O(1)
// concatenation); removing a place shifts the place table (O(m) ints).
Partition MergeHistory::partition(int t) const {
    if (t < 0 || t >= steps()) throw std::out_of_range("MergeHistory::partition: no such step");
    const auto n = static_cast<size_t>(n_);
    std::vector<int> next(n, -1), tail(n);
    std::vector<int> places(n);  // place -> first member of its group
    for (size_t k = 0; k < n; ++k) places[k] = tail[k] = static_cast<int>(k);
    for (int s = 0; s < t; ++s) {
        const Merge& m = merges_[static_cast<size_t>(s)];
        const int a = places[static_cast<size_t>(m.place_i)];
        const int b = places[static_cast<size_t>(m.place_j)];
        next[static_cast<size_t>(tail[static_cast<size_t>(a)])] = b;
        tail[static_cast<size_t>(a)] = tail[static_cast<size_t>(b)];
        places.erase(places.begin() + m.place_j);
    }
    Partition out;
    out.reserve(places.size());
    for (int head : places) {
        Group g;
        for (int k = head; k >= 0; k = next[static_cast<size_t>(k)]) g.push_back(k);
        out.push_back(std::move(g));
    }
    return out;
}

std::vector<double> MergeHistory::merge_values() const {
    std::vector<double> v;
    v.reserve(merges_.size());
    for (const auto& m : merges_) v.push_back(m.value);
    return v;
}

/* Straightforward complete-linkage agglomeration, the reference for the fast
 * algorithm below. O(n^3) time: every merge searches all pairs of the current
 * groups, then rebuilds the table without one row and column.
 *
 * Search: places i ascending, then j > i ascending; the pair search starts at
 * the first pair with minus infinity and only a strictly larger value
 * replaces it, so among equal values the first pair in search order wins (and
 * a table holding only NaN still merges the first two groups). */
MergeHistory _agglomerate_reference(const SimMatrix& sim) {
    require_square(sim);
    const int n = static_cast<int>(sim.rows());
    std::vector<std::vector<double>> g(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(n)));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) g[size_t(i)][size_t(j)] = similarity_value(sim(i, j));

    std::vector<MergeHistory::Merge> merges;
    for (int m = n; m > 1; --m) {
        int bi = 0, bj = 1;
        double best = g[0][1];
        for (int i = 0; i < m; ++i)
            for (int j = i + 1; j < m; ++j)
                if (g[size_t(i)][size_t(j)] > best) {
                    best = g[size_t(i)][size_t(j)];
                    bi = i;
                    bj = j;
                }
        for (int k = 0; k < m; ++k) {
            const double v = std::min(g[size_t(bi)][size_t(k)], g[size_t(bj)][size_t(k)]);
            g[size_t(bi)][size_t(k)] = v;
            g[size_t(k)][size_t(bi)] = v;
        }
        g.erase(g.begin() + bj);
        for (auto& row : g) row.erase(row.begin() + bj);
        merges.push_back({bi, bj, best});
    }
    return MergeHistory(n, std::move(merges));
}

/* Fast complete-linkage agglomeration, giving exactly the history of
 * _agglomerate_reference (same pairs, values, partitions and member order).
 *
 * Why it can work on the original positions: a merged group keeps the place
 * of the earlier group, whose first member is the smaller, and the later
 * group's place is removed. So places are always ordered by each group's
 * first (smallest) member, and the reference's search order "place i, then
 * place j > i" is the order of pairs of first members (r, s), r < s. Each
 * group is therefore kept as one row of a working table whose rows stay in
 * the order of first members; a row holds the group's similarity to every
 * other group.
 *
 * Per row r the cache holds the best partner s > r: the largest D[r][s],
 * the smallest s among equal values (strict > while scanning upwards; the
 * first live s when every value is minus infinity). The merge is the row
 * with the largest cached value, the smallest r among equal values: that is
 * exactly the first pair in the reference's search order.
 *
 * Merging a < b: D[a][k] = min(D[a][k], D[b][k]) for every k (row and column
 * a), row b dies. Values only go down, so only these rows need a rescan:
 * row a itself, rows k < a whose best was a or b, and rows a < k < b whose
 * best was b. Any other row k kept its best: its other values are unchanged
 * and D[k][a] can only have gone down (ties were already resolved to the
 * smaller index, which stays where it was).
 *
 * Dead rows are squeezed out of the table (in place, order kept) whenever
 * the live rows fall to three quarters of it, so the column writes of a
 * merge, which miss the cache one row at a time, stay close to the number
 * of live groups.
 *
 * Cost: each merge updates one row and column and rescans row a (O(m)),
 * finds the best cached row (O(m)), and rescans the rows that pointed at the
 * merged groups, typically a few. So O(n^2) time in practice, O(n^3) only in
 * contrived cases where many rows point at each merged pair; memory is one
 * n x n working copy plus O(n). The place of a group, needed for the
 * history, is the number of live rows before it (a Fenwick tree). */
MergeHistory _agglomerate(const SimMatrix& sim) {
    require_square(sim);
    const int n = static_cast<int>(sim.rows());
    if (n <= 1) return MergeHistory(n, {});

    int dim = n;  // rows (and columns) of the table, live or dead
    WorkTable table(size_t(n) * size_t(n));
    double* d = table.data();
    for (int i = 0; i < n; ++i) {
        double* dr = d + size_t(i) * size_t(n);
        for (int j = 0; j < n; ++j) dr[j] = similarity_value(sim(i, j));
    }
    auto row = [&](int r) { return d + size_t(r) * size_t(dim); };

    std::vector<char> alive(size_t(n), 1);
    std::vector<int> best(size_t(n), -1);
    std::vector<double> best_val(size_t(n), NEG_INF);
    std::vector<int> nxt(static_cast<size_t>(n)), prv(static_cast<size_t>(n));  // live rows, increasing
    std::vector<int> fen(size_t(n) + 1, 0);           // Fenwick tree of live flags
    auto fen_add = [&](int i, int delta) {
        for (int k = i + 1; k <= dim; k += k & -k) fen[size_t(k)] += delta;
    };
    auto fen_prefix = [&](int i) {  // live rows among 0 .. i-1
        int sum = 0;
        for (int k = i; k > 0; k -= k & -k) sum += fen[size_t(k)];
        return sum;
    };
    // (Re)builds the list and the tree for `dim` rows, all of them live.
    auto reset_links = [&] {
        for (int i = 0; i < dim; ++i) {
            nxt[size_t(i)] = i + 1 < dim ? i + 1 : -1;
            prv[size_t(i)] = i - 1;
            alive[size_t(i)] = 1;
        }
        std::fill(fen.begin(), fen.begin() + dim + 1, 0);
        for (int i = 1; i <= dim; ++i) {  // linear Fenwick build over ones
            fen[size_t(i)] += 1;
            const int up = i + (i & -i);
            if (up <= dim) fen[size_t(up)] += fen[size_t(i)];
        }
    };
    reset_links();

    auto rescan = [&](int r) {
        const double* dr = row(r);
        int bj = nxt[size_t(r)];
        double bv = bj >= 0 ? dr[bj] : NEG_INF;
        for (int s = bj + 1; bj >= 0 && s < dim; ++s)
            if (dr[s] > bv && alive[size_t(s)]) {
                bv = dr[s];
                bj = s;
            }
        best[size_t(r)] = bj;
        best_val[size_t(r)] = bv;
    };
    for (int i = 0; i < n; ++i) rescan(i);

    // Squeezes dead rows and columns out, keeping order; moving every entry
    // to an offset no larger than its old one, in increasing order, so the
    // copy can be done in place.
    std::vector<int> new_index(static_cast<size_t>(n));
    auto compact = [&](int live) {
        int c = 0;
        for (int i = 0; i < dim; ++i) new_index[size_t(i)] = alive[size_t(i)] ? c++ : -1;
        for (int i = 0; i < dim; ++i) {
            if (!alive[size_t(i)]) continue;
            const double* src = d + size_t(i) * size_t(dim);
            double* dst = d + size_t(new_index[size_t(i)]) * size_t(live);
            for (int j = 0, k = 0; j < dim; ++j)
                if (alive[size_t(j)]) dst[k++] = src[j];
            best[size_t(new_index[size_t(i)])] = best[size_t(i)] >= 0 ? new_index[size_t(best[size_t(i)])] : -1;
            best_val[size_t(new_index[size_t(i)])] = best_val[size_t(i)];
        }
        dim = live;
        reset_links();
    };

    std::vector<MergeHistory::Merge> merges;
    merges.reserve(size_t(n) - 1);
    int live = n;
    for (int step = 1; step < n; ++step) {
        // The row with the largest cached value; the first wins ties. Row 0
        // is always live: it is never the later group of a merge.
        int a = 0;
        double bv = best_val[0];
        for (int r = nxt[0]; r >= 0; r = nxt[size_t(r)])
            if (best[size_t(r)] >= 0 && best_val[size_t(r)] > bv) {
                bv = best_val[size_t(r)];
                a = r;
            }
        const int b = best[size_t(a)];
        merges.push_back({fen_prefix(a), fen_prefix(b), bv});

        // Join b into a: the merged group is as similar to another as the
        // lesser of its two parts.
        double* da = row(a);
        const double* db = row(b);
        for (int k = 0; k < dim; ++k) {
            const double v = std::min(da[k], db[k]);
            da[k] = v;
            d[size_t(k) * size_t(dim) + size_t(a)] = v;
        }
        alive[size_t(b)] = 0;
        fen_add(b, -1);
        const int pb = prv[size_t(b)], nb = nxt[size_t(b)];
        nxt[size_t(pb)] = nb;  // pb >= a, so it exists
        if (nb >= 0) prv[size_t(nb)] = pb;
        best[size_t(b)] = -1;
        --live;

        for (int k = 0; k >= 0 && k < b; k = nxt[size_t(k)]) {
            const int bk = best[size_t(k)];
            if (k == a || bk == b || (k < a && bk == a)) rescan(k);
        }
        if (live > 32 && live <= dim / 4 * 3) compact(live);
    }
    return MergeHistory(n, std::move(merges));
}

Partition cluster_by_threshold(const MergeHistory& history, double threshold) {
    int t = 0;
    while (t + 1 < history.steps() && history.value(t + 1) >= threshold) ++t;
    Partition groups = history.partition(t);
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& x, const Group& y) { return x.size() > y.size(); });
    return groups;
}

Partition cluster_by_threshold(const SimMatrix& sim, double threshold) {
    return cluster_by_threshold(_agglomerate(sim), threshold);
}

/* The widest gap between successive merge values, moved up into the zone of
 * high similarity when no gap is clearly wide. Merge values that are not
 * numbers (from NaN similarities, read as minus infinity, always last) are
 * left out: a gap down to minus infinity says nothing about where to cut.
 * Nothing when fewer than two finite merge values remain. */
std::optional<double> suggest_threshold(const MergeHistory& history) {
    if (history.n() < 3) return std::nullopt;
    std::vector<double> v = history.merge_values();
    const auto finite_end = std::find_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); });
    v.erase(finite_end, v.end());
    if (v.size() < 2) return std::nullopt;

    const size_t gaps = v.size() - 1;
    auto gap = [&](size_t i) { return v[i] - v[i + 1]; };
    size_t b = 0;
    for (size_t i = 1; i < gaps; ++i)
        if (gap(i) > gap(b)) b = i;
    if (gap(b) < SUGGEST_BIG_GAP) {
        std::optional<size_t> zone;
        for (size_t i = 0; i < gaps; ++i)
            if (v[i] >= SUGGEST_SIMILAR_ZONE && (!zone || gap(i) > gap(*zone))) zone = i;
        if (zone) b = *zone;
    }
    return (v[b] + v[b + 1]) / 2.0;
}

std::optional<double> suggest_threshold(const SimMatrix& sim) {
    require_square(sim);
    if (sim.rows() < 3) return std::nullopt;
    return suggest_threshold(_agglomerate(sim));
}

std::pair<std::vector<std::optional<double>>, std::optional<double>> group_diagnostics(const SimMatrix& sim,
                                                                                       const Partition& groups) {
    require_square(sim);
    for (const auto& g : groups)
        for (int p : g)
            if (p < 0 || p >= sim.rows()) throw std::out_of_range("group_diagnostics: position out of range");
    // A NaN entry makes its result NaN (it is neither lower nor higher).
    std::vector<std::optional<double>> inner;
    inner.reserve(groups.size());
    for (const auto& g : groups) {
        std::optional<double> lo;
        for (size_t x = 0; x < g.size(); ++x)
            for (size_t y = 0; y < g.size(); ++y) {
                if (x == y) continue;
                const double v = sim(g[x], g[y]);
                if (!lo || (!std::isnan(*lo) && (std::isnan(v) || v < *lo))) lo = v;
            }
        inner.push_back(lo);
    }
    std::optional<double> cross;
    for (size_t gi = 0; gi < groups.size(); ++gi)
        for (size_t gj = 0; gj < groups.size(); ++gj) {
            if (gi == gj) continue;
            for (int a : groups[gi])
                for (int b : groups[gj]) {
                    const double v = sim(a, b);
                    if (!cross || (!std::isnan(*cross) && (std::isnan(v) || v > *cross))) cross = v;
                }
        }
    return {std::move(inner), cross};
}

}  // namespace ostrel::core
