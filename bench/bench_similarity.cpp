// Similarity matrix at growing n, against one bare Eigen product A * A^T of
// the same size (the matrix needs three, one per segment). Prints figures;
// never fails on speed.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // false positives in Eigen's AVX-512 kernels
#endif
#include <Eigen/Core>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "bench/bench_clock.hpp"
#include "core/batch_adapt.hpp"
#include "core/features/extractor.hpp"
#include "core/similarity.hpp"

using namespace ostrel::core;
using namespace ostrel::bench;

int main(int argc, char** argv) {
    const int dim = default_extractor().dim();
    std::vector<int> sizes = {2000, 5000, 10000};
    if (argc > 1) sizes = {std::atoi(argv[1])};
    std::printf("similarity_matrix, D = %d (the frame descriptor's length), float32 products; similarity on %u cores,\n"
                "the bare products on one\n",
                dim, std::max(1u, std::thread::hardware_concurrency()));
    std::printf("times as wall / cpu seconds; the matrix needs 3 products (one per segment)\n");
    std::printf("(bare: into a result already in memory; fresh: a new result, whose pages the system must clear)\n");
    std::printf("%8s %20s %20s %20s %20s %12s\n", "n", "similarity_matrix", "1 bare A*A^T", "3 bare A*A^T",
                "1 fresh A*A^T", "ratio (cpu)");
    std::mt19937 gen(1);
    std::normal_distribution<float> noise(0.f, 1.f);
    for (int n : sizes) {
        std::vector<VideoInfo> infos(static_cast<size_t>(n));
        for (auto& v : infos) {
            v.fingerprint.resize(3, dim);
            for (long k = 0; k < v.fingerprint.size(); ++k) v.fingerprint.data()[k] = 0.3f + noise(gen);
            v.frame_count = 3 + static_cast<int>(gen() % 10);
        }
        auto t0 = Clock::now();
        double c0 = cpu_now();
        const SimMatrix s = similarity_matrix(infos);
        const double t_sim = seconds_since(t0), c_sim = cpu_now() - c0;
        t0 = Clock::now();
        c0 = cpu_now();
        const SimTriangle tri = similarity_triangle(infos);
        const double t_tri = seconds_since(t0), c_tri = cpu_now() - c0;

        Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> a(n, dim);
        for (int i = 0; i < n; ++i) a.row(i) = infos[static_cast<size_t>(i)].fingerprint.row(0);
        Eigen::MatrixXf p(n, n);
        p.setZero();  // the result's pages are in place before timing
        t0 = Clock::now();
        c0 = cpu_now();
        p.noalias() = a * a.transpose();
        const double t_one = seconds_since(t0), c_one = cpu_now() - c0;
        const double t_bare = 3 * t_one, c_bare = 3 * c_one;
        t0 = Clock::now();
        c0 = cpu_now();
        const Eigen::MatrixXf fresh = a * a.transpose();
        const double t_fresh = seconds_since(t0), c_fresh = cpu_now() - c0;
        std::printf("%8d %9.3f / %7.3f %9.3f / %7.3f %9.3f / %7.3f %9.3f / %7.3f %11.2fx   (checksum %.3f %.3f)\n", n,
                    t_sim, c_sim, t_one, c_one, t_bare, c_bare, t_fresh, c_fresh, c_sim / c_bare, s(n / 2, n / 3),
                    double(p(0, 0) + fresh(1, 1)));
        // What the system's clearing of the triangle's fresh pages costs
        // alone: a table of the same size, touched once.
        t0 = Clock::now();
        c0 = cpu_now();
        {
            SimTriangle pages(n);
            std::memset(pages.data(), 0, SimTriangle::size_for(size_t(n)) * sizeof(double));
        }
        const double t_pages = seconds_since(t0), c_pages = cpu_now() - c0;
        std::printf("%8s %9.3f / %7.3f  fresh pages of a triangle alone (allocated and touched once)\n", "", t_pages,
                    c_pages);
        std::printf("%8s %9.3f / %7.3f  similarity_triangle (what grouping uses): %.2fx the bare products (wall), %.2fx (cpu)%s\n",
                    "", t_tri, c_tri, t_tri / t_bare, c_tri / c_bare, tri(n / 2, n / 3) == s(n / 2, n / 3) ? "" : "  MISMATCH");
        // The step every grouping runs first: the descriptor's last step
        // solved for this batch (statistics from at most 2,000 clips).
        t0 = Clock::now();
        c0 = cpu_now();
        const auto adapted = adapt_fingerprints(infos);
        std::printf("%8s %9.3f / %7.3f  adapt_fingerprints (D %d -> %ld)\n", "", seconds_since(t0), cpu_now() - c0, dim,
                    long(adapted[0].fingerprint.cols()));
    }
    return 0;
}
