#include "core/grouping.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace ostrel::core {

namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// NaN counts as the lowest similarity: it is read as minus infinity, so it
// never wins a search against a number and the element-wise minimum of a
// merge keeps it.
double similarity_value(double v) { return std::isnan(v) ? NEG_INF : v; }

// Eight doubles, the width the pair search compares at once.
typedef double Vec8 __attribute__((vector_size(8 * sizeof(double))));

// Largest value of p[0 .. len-1] and the first place holding it, or
// nothing when every value is minus infinity (or there is none). Blocks of
// 64 are reduced with vector maxima; only the first block that holds the
// largest value is searched for its place.
std::optional<std::pair<size_t, double>> first_max(const double* p, size_t len) {
    constexpr size_t B = 64;
    double bv = NEG_INF;
    size_t bb = 0;
    bool found = false;
    size_t b0 = 0;
    for (; b0 + B <= len; b0 += B) {
        Vec8 m, x;
        std::memcpy(&m, p + b0, sizeof m);
        for (size_t k = 8; k < B; k += 8) {
            std::memcpy(&x, p + b0 + k, sizeof x);
            m = x > m ? x : m;
        }
        double v = m[0];
        for (int l = 1; l < 8; ++l) v = m[l] > v ? m[l] : v;
        if (v > bv) {
            bv = v;
            bb = b0;
            found = true;
        }
    }
    for (size_t s = b0; s < len; ++s)
        if (p[s] > bv) {
            bv = p[s];
            bb = s;
            found = true;
        }
    if (!found) return std::nullopt;
    size_t s = bb;
    while (!(p[s] == bv)) ++s;
    return std::pair{s, bv};
}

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
 * The table is the upper triangle in tiles of rows (see SimTriangle), so
 * the column updates of a merge touch one cache line per tile rather than
 * one per row; a dead group's column keeps its values and is skipped. A
 * rescan does not read the whole row: every row keeps, per block of 64
 * columns, an upper bound of its live values there (values only go down
 * and columns only die, so a bound stays one). The rescan takes the first
 * block with the largest bound, recomputes that block's true maxima (for
 * all rows of the tile at once), and stops when the bound held; otherwise
 * it takes the next candidate. Dead rows are squeezed out of the table
 * (order kept) whenever the live rows fall to three quarters of it, so the
 * work of a merge stays close to the number of live groups.
 *
 * Cost: each merge updates one row and column (O(m)), finds the best cached
 * row (O(log m)), and rescans the rows that pointed at the merged groups,
 * typically a few. So O(n^2) time in practice; memory is the triangle it is
 * given plus n^2/64 bounds. The place of a group, needed for the history,
 * is the number of live rows before it (a Fenwick tree). */
MergeHistory _agglomerate(SimTriangle table) {
    const int n = static_cast<int>(table.n());
    if (n <= 1) return MergeHistory(n, {});
    constexpr size_t T = SimTriangle::TILE;
    constexpr size_t B = 64;  // columns of a block of bounds

    double* d = table.data();
    size_t dim = size_t(n);  // rows (and columns) of the table, live or dead
    size_t blocks = (dim + B - 1) / B;
    // Column j's values for the T rows of tile t (j >= tT).
    auto line = [&](size_t t, size_t j) { return d + SimTriangle::tile_start(t, dim) + (j - t * T) * T; };
    auto ent = [&](size_t i, size_t j) -> double& { return d[SimTriangle::offset(i, j, dim)]; };

    std::vector<char> alive(size_t(n), 1);
    std::vector<int> best(size_t(n), -1);
    std::vector<double> best_val(size_t(n), NEG_INF);
    // Row r's bound for block c is bound[r * blocks + c]; rows are counted
    // up to whole tiles.
    std::vector<double> bound((size_t(n) + T - 1) / T * T * blocks, NEG_INF);
    std::vector<int> nxt(static_cast<size_t>(n)), prv(static_cast<size_t>(n));  // live rows, increasing
    std::vector<int> fen(size_t(n) + 1, 0);           // Fenwick tree of live flags
    auto fen_add = [&](int i, int delta) {
        for (int k = i + 1; k <= int(dim); k += k & -k) fen[size_t(k)] += delta;
    };
    auto fen_prefix = [&](int i) {  // live rows among 0 .. i-1
        int sum = 0;
        for (int k = i; k > 0; k -= k & -k) sum += fen[size_t(k)];
        return sum;
    };
    // (Re)builds the list and the tree for `dim` rows, all of them live.
    auto reset_links = [&] {
        const int m = int(dim);
        for (int i = 0; i < m; ++i) {
            nxt[size_t(i)] = i + 1 < m ? i + 1 : -1;
            prv[size_t(i)] = i - 1;
            alive[size_t(i)] = 1;
        }
        std::fill(fen.begin(), fen.begin() + m + 1, 0);
        for (int i = 1; i <= m; ++i) {  // linear Fenwick build over ones
            fen[size_t(i)] += 1;
            const int up = i + (i & -i);
            if (up <= m) fen[size_t(up)] += fen[size_t(i)];
        }
    };
    reset_links();

    // The true maxima of block c for the T rows of tile t, as their bounds.
    auto tighten = [&](size_t t, size_t c) {
        const size_t j0 = std::max(c * B, t * T), j1 = std::min(c * B + B, dim);
        double m[T];
        std::fill(m, m + T, NEG_INF);
        const double* p = line(t, j0);
        for (size_t j = j0; j < j1; ++j, p += T)
            if (alive[j])
                for (size_t l = 0; l < T; ++l) m[l] = p[l] > m[l] ? p[l] : m[l];
        for (size_t l = 0; l < T; ++l) bound[(t * T + l) * blocks + c] = m[l];
    };

    // A row's best partner is its first largest entry in a live column, or
    // its first live partner when all are minus infinity.
    // `exact`: the row's bounds are its maxima (nothing to recompute).
    auto rescan = [&](int r, bool exact) {
        const size_t c0 = (size_t(r) + 1) / B;  // blocks before hold no column after r
        const double* br = bound.data() + size_t(r) * blocks;
        for (;;) {
            const auto found = c0 < blocks ? first_max(br + c0, blocks - c0) : std::nullopt;
            if (!found) {
                best[size_t(r)] = nxt[size_t(r)];
                best_val[size_t(r)] = NEG_INF;
                return;
            }
            const size_t c = c0 + found->first;
            if (!exact) tighten(size_t(r) / T, c);
            if (br[c] == found->second) {
                size_t j = std::max(c * B, size_t(r) + 1);
                while (!(alive[j] && ent(size_t(r), j) == found->second)) ++j;
                best[size_t(r)] = int(j);
                best_val[size_t(r)] = found->second;
                return;
            }
        }
    };

    // NaN reads as minus infinity; the places left of each tile's diagonal
    // (and rows past the last) hold minus infinity so that a tile's maxima
    // can be taken over whole lines.
    // The bounds start exact, taken block by block while the block is in
    // the cache.
    for (size_t t = 0; t * T < dim; ++t)
        for (size_t c = t * T / B; c < blocks; ++c) {
            const size_t j0 = std::max(c * B, t * T), j1 = std::min(c * B + B, dim);
            for (size_t j = j0; j < j1; ++j) {
                double* p = line(t, j);
                // Written only where needed: rewriting every line would
                // cost the whole table's worth of memory traffic.
                bool fix = j < t * T + T;
                for (size_t l = 0; l < T; ++l) fix |= p[l] != p[l];
                if (fix)
                    for (size_t l = 0; l < T; ++l) p[l] = j <= t * T + l ? NEG_INF : similarity_value(p[l]);
            }
            tighten(t, c);
        }
    for (int i = 0; i < n; ++i) rescan(i, true);

    // Squeezes dead rows and columns out, keeping order, one tile at a
    // time through a buffer: the new tile x never reaches past where the
    // old tile x + 1 began, so no value still to be read is overwritten.
    std::vector<int> new_index(static_cast<size_t>(n)), live_cols;
    std::vector<double> tile_buf;
    auto compact = [&](int live) {
        int c = 0;
        live_cols.clear();
        for (int i = 0; i < int(dim); ++i) {
            new_index[size_t(i)] = alive[size_t(i)] ? c++ : -1;
            if (alive[size_t(i)]) live_cols.push_back(i);
        }
        const size_t nd = size_t(live), nblocks = (nd + B - 1) / B;
        for (size_t x = 0; x * T < nd; ++x) {
            const size_t first = x * T;
            tile_buf.assign((nd - first) * T, NEG_INF);
            // Entry (old row, old column y) is at from[lane] + y * T (the
            // sum wraps around in unsigned arithmetic, well defined).
            size_t from[T];
            for (size_t l = 0; l < T; ++l) {
                const size_t oi = first + l < nd ? size_t(live_cols[first + l]) : 0, ot = oi / T;
                from[l] = SimTriangle::tile_start(ot, dim) + (oi - ot * T) - ot * T * T;
            }
            for (size_t cb = first / B; cb < nblocks; ++cb) {
                const size_t y0 = std::max(cb * B, first), y1 = std::min(cb * B + B, nd);
                double m[T];
                std::fill(m, m + T, NEG_INF);
                for (size_t y = y0; y < y1; ++y) {
                    double* q = tile_buf.data() + (y - first) * T;
                    const size_t oy = size_t(live_cols[y]);
                    for (size_t l = 0; l < T && first + l < y; ++l) {
                        q[l] = d[from[l] + oy * T];
                        m[l] = q[l] > m[l] ? q[l] : m[l];
                    }
                }
                for (size_t l = 0; l < T; ++l) bound[(first + l) * nblocks + cb] = m[l];
            }
            std::copy(tile_buf.begin(), tile_buf.end(), d + SimTriangle::tile_start(x, nd));
        }
        for (size_t x = 0; x < live_cols.size(); ++x) {
            const int i = live_cols[x];
            best[x] = best[size_t(i)] >= 0 ? new_index[size_t(best[size_t(i)])] : -1;
            best_val[x] = best_val[size_t(i)];
        }
        dim = nd;
        blocks = nblocks;
        reset_links();
    };

    // A tournament over the rows' cached values: each node holds the row
    // with the largest value below it, the first row among equal values.
    // Row 0 always takes part (it is never the later group of a merge);
    // another row only while it is live and has a partner.
    size_t leaves = 1;
    while (leaves < size_t(n)) leaves *= 2;
    std::vector<int> tour(2 * leaves, -1);
    auto entry = [&](int r) {
        return r >= 0 && r < int(dim) && (r == 0 || (alive[size_t(r)] && best[size_t(r)] >= 0))
                   ? best_val[size_t(r)]
                   : NEG_INF;
    };
    auto winner = [&](int x, int y) {
        if (x < 0) return y;
        if (y < 0) return x;
        return entry(y) > entry(x) ? y : x;  // x < y: the first wins ties
    };
    auto tour_set = [&](int r) {
        size_t k = leaves + size_t(r);
        tour[k] = r;
        for (k /= 2; k >= 1; k /= 2) tour[k] = winner(tour[2 * k], tour[2 * k + 1]);
    };
    auto tour_build = [&] {
        std::fill(tour.begin(), tour.end(), -1);
        for (size_t r = 0; r < dim; ++r) tour[leaves + r] = int(r);
        for (size_t k = leaves - 1; k >= 1; --k) tour[k] = winner(tour[2 * k], tour[2 * k + 1]);
    };
    tour_build();

    std::vector<MergeHistory::Merge> merges;
    merges.reserve(size_t(n) - 1);
    int live = n;
    for (int step = 1; step < n; ++step) {
        // The row with the largest cached value; the first wins ties.
        const int a = tour[1];
        const double bv = best_val[size_t(a)];
        const int b = best[size_t(a)];
        merges.push_back({fen_prefix(a), fen_prefix(b), bv});
        alive[size_t(b)] = 0;

        // Join b into a: the merged group is as similar to another as the
        // lesser of its two parts. Column b keeps its values, which no
        // longer count (searches skip dead columns): not writing them
        // spares a cache line per tile. Rows above a, a tile (a line of
        // each column) at a time; dead rows among them are updated too,
        // harmlessly.
        const size_t ua = size_t(a), ub = size_t(b), ta = ua / T, tb = ub / T;
        // A column's line in the next tiles cannot be guessed by the
        // hardware (tiles differ in length), so it is asked for ahead.
        constexpr size_t AHEAD = 6;
        for (size_t t = 0; t < ta; ++t) {
            if (t + AHEAD < ta) {
                __builtin_prefetch(line(t + AHEAD, ua), 1);
                __builtin_prefetch(line(t + AHEAD, ub), 0);
            }
            double* pa = line(t, ua);
            const double* pb = line(t, ub);
            for (size_t l = 0; l < T; ++l) pa[l] = std::min(pa[l], pb[l]);
        }
        {
            double* pa = line(ta, ua);
            const double* pb = line(ta, ub);
            for (size_t l = 0; l < ua - ta * T; ++l) pa[l] = std::min(pa[l], pb[l]);
        }
        // Row a after a: from column b's rows (a < k < b), then from row b;
        // its bounds are rebuilt on the way over its live columns, exact.
        {
            double* const ra0 = line(ta, ua) + (ua - ta * T);  // entry (a, j) at ra0[(j - a) * T]
            double* ba = bound.data() + ua * blocks;
            size_t c = (ua + 1) / B;
            double m = NEG_INF;
            auto put = [&](size_t k, double v) {  // entry (a, k) takes v
                ra0[(k - ua) * T] = v;
                if (alive[k]) m = v > m ? v : m;
                if (k + 1 == std::min(c * B + B, dim)) {
                    ba[c++] = m;
                    m = NEG_INF;
                }
            };
            for (size_t t = ta; t <= tb; ++t) {
                if (t + AHEAD <= tb) __builtin_prefetch(line(t + AHEAD, ub), 0);
                const double* pb = line(t, ub);
                const size_t k0 = std::max(t * T, ua + 1), k1 = std::min(t * T + T, ub);
                for (size_t k = k0; k < k1; ++k) put(k, std::min(ra0[(k - ua) * T], pb[k - t * T]));
            }
            put(ub, NEG_INF);
            const double* rb = line(tb, ub) + (ub - tb * T);  // entry (b, j) at rb[(j - b) * T]
            for (size_t k = ub + 1; k < dim; ++k) put(k, std::min(ra0[(k - ua) * T], rb[(k - ub) * T]));
        }
        fen_add(b, -1);
        const int pb = prv[size_t(b)], nb = nxt[size_t(b)];
        nxt[size_t(pb)] = nb;  // pb >= a, so it exists
        if (nb >= 0) prv[size_t(nb)] = pb;
        best[size_t(b)] = -1;
        --live;

        tour_set(b);
        // Dead rows have no partner (-1), so the rows can be read in a
        // plain run rather than along the list.
        for (int k = 0; k < b; ++k) {
            const int bk = best[size_t(k)];
            if (bk == b || (k < a && bk == a) || k == a) {
                rescan(k, k == a);
                tour_set(k);
            }
        }
        if (live > 32 && size_t(live) <= dim / 4 * 3) {
            compact(live);
            tour_build();
        }
    }
    return MergeHistory(n, std::move(merges));
}

MergeHistory _agglomerate(const SimMatrix& sim) {
    require_square(sim);
    const Eigen::Index n = sim.rows();
    SimTriangle t(n);
    for (Eigen::Index i = 0; i + 1 < n; ++i)
        for (Eigen::Index j = i + 1; j < n; ++j) t.at(i, j) = sim(i, j);
    return _agglomerate(std::move(t));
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

std::optional<double> suggest_in_window(const MergeHistory& history, double lo, double hi) {
    std::vector<double> v = history.merge_values();
    v.erase(std::find_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }), v.end());
    std::erase_if(v, [](double x) { return x >= 1.0; });  // copies of one take: no evidence
    if (v.empty() || v[0] < lo) return std::nullopt;
    // The widest gap that meets the window (from a merge at lo or above to
    // the next, at hi or below; the last merge's reaches down without end),
    // cut at its middle kept within the window.
    double best = -1, at = lo;
    for (size_t i = 0; i < v.size(); ++i) {
        const double below = i + 1 < v.size() ? v[i + 1] : std::min(v[i], lo) - 1.0;
        if (v[i] < lo || below > hi) continue;
        if (v[i] - below > best) best = v[i] - below, at = std::clamp((v[i] + below) / 2, lo, hi);
    }
    return at;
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
