// Agglomeration: the fast algorithm against the straightforward cubic one at
// growing n (and a check that their histories are identical), then the fast
// one alone at larger n. Prints figures; never fails on speed.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "bench/bench_clock.hpp"
#include "core/grouping.hpp"

using namespace ostrel::core;
using namespace ostrel::bench;

// Clips in shots of 1 to 6 takes: high similarity inside a shot, low and
// noisy across, values rounded to 1/1000 so that ties occur as in practice.
static SimMatrix batch_like(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> takes(1, 6);
    std::uniform_real_distribution<double> inside(0.55, 0.95), across(-0.25, 0.45);
    std::vector<int> shot(static_cast<size_t>(n));
    for (int i = 0, s = 0; i < n; ++s)
        for (int k = takes(gen); k > 0 && i < n; --k) shot[static_cast<size_t>(i++)] = s;
    std::shuffle(shot.begin(), shot.end(), gen);
    SimMatrix m(n, n);
    for (int i = 0; i < n; ++i) {
        m(i, i) = 1.0;
        for (int j = 0; j < i; ++j) {
            const double v = shot[size_t(i)] == shot[size_t(j)] ? inside(gen) : across(gen);
            m(i, j) = m(j, i) = std::round(v * 1000.0) / 1000.0;
        }
    }
    return m;
}

// The same values straight into the triangle the grouping works on, so that
// the timing of one large size leaves out building it (analysis fills it
// from the products itself).
static SimTriangle batch_like_triangle(int n, unsigned seed) {
    const SimMatrix m = batch_like(n, seed);
    SimTriangle t(n);
    for (int i = 0; i + 1 < n; ++i)
        for (int j = i + 1; j < n; ++j) t.at(i, j) = m(i, j);
    return t;
}

static bool same(const MergeHistory& a, const MergeHistory& b) {
    if (a.merges().size() != b.merges().size()) return false;
    for (size_t t = 0; t < a.merges().size(); ++t) {
        const auto &x = a.merges()[t], &y = b.merges()[t];
        if (x.place_i != y.place_i || x.place_j != y.place_j || x.value != y.value) return false;
    }
    return true;
}

int main(int argc, char** argv) {
    if (argc > 1) {  // one size, the fast algorithm only (for profiling); [runs]: the least of several
        const int n = std::atoi(argv[1]);
        const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
        const SimTriangle master = batch_like_triangle(n, unsigned(n));
        double best_wall = 1e300, best_cpu = 1e300;
        for (int r = 0; r < runs; ++r) {
            SimTriangle t(n);  // a copy: the agglomeration uses its table up
            std::memcpy(t.data(), master.data(), SimTriangle::size_for(size_t(n)) * sizeof(double));
            const auto t0 = Clock::now();
            const double c0 = cpu_now();
            const MergeHistory fast = _agglomerate(std::move(t));
            best_wall = std::min(best_wall, seconds_since(t0));
            best_cpu = std::min(best_cpu, cpu_now() - c0);
        }
        std::printf("n=%d fast %.3f s wall, %.3f s cpu (on a filled triangle, as analysis gives it; least of %d)\n", n,
                    best_wall, best_cpu, runs);
        return 0;
    }
    std::printf("complete-linkage agglomeration, shot-like matrices (values to 1/1000)\n");
    std::printf("times as wall / cpu seconds\n");
    std::printf("%8s %18s %18s %10s %6s %16s\n", "n", "fast", "reference", "speed-up", "same", "cut+suggest");
    for (int n : {500, 1000, 2000}) {
        const SimMatrix m = batch_like(n, unsigned(n));
        auto t0 = Clock::now();
        double c0 = cpu_now();
        const MergeHistory fast = _agglomerate(m);
        const double t_fast = seconds_since(t0), c_fast = cpu_now() - c0;
        t0 = Clock::now();
        c0 = cpu_now();
        const MergeHistory ref = _agglomerate_reference(m);
        const double t_ref = seconds_since(t0), c_ref = cpu_now() - c0;
        t0 = Clock::now();
        const auto groups = cluster_by_threshold(fast, suggest_threshold(fast).value_or(0.5));
        const double t_cut = seconds_since(t0);
        std::printf("%8d %8.3f / %7.3f %8.3f / %7.3f %9.1fx %6s %16.3f   (%zu groups)\n", n, t_fast, c_fast, t_ref,
                    c_ref, c_ref / c_fast, same(fast, ref) ? "yes" : "NO", t_cut, groups.size());
    }
    for (int n : {5000, 10000}) {
        const SimMatrix m = batch_like(n, unsigned(n));
        auto t0 = Clock::now();
        const double c0 = cpu_now();
        const MergeHistory fast = _agglomerate(m);
        const double t_fast = seconds_since(t0), c_fast = cpu_now() - c0;
        t0 = Clock::now();
        const auto groups = cluster_by_threshold(fast, suggest_threshold(fast).value_or(0.5));
        const double t_cut = seconds_since(t0);
        std::printf("%8d %8.3f / %7.3f %18s %10s %6s %16.3f   (%zu groups)\n", n, t_fast, c_fast, "-", "-", "-",
                    t_cut, groups.size());
    }
    return 0;
}
