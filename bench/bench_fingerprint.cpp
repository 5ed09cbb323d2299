// Fingerprinting throughput on the development corpus with the worker pool,
// against the time that the ffmpeg frame-sampling commands alone take with
// the same parallelism (the floor: decoding is ffmpeg's work). Prints
// figures; never fails on speed.
//   bench_fingerprint [JOBS]     (default: the number of cores)
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/discovery.hpp"
#include "core/fingerprint.hpp"
#include "core/process.hpp"

using namespace ostrel::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The exact sampling command of extract_frame_vectors, into a fresh folder,
// on `jobs` threads; returns the number of frames written.
static long ffmpeg_only(const std::vector<fs::path>& clips, int jobs) {
    const std::string ffmpeg = _find_ffmpeg();
    std::atomic<size_t> next{0};
    std::atomic<long> frames{0};
    auto work = [&] {
        for (size_t i; (i = next++) < clips.size();) {
            std::string tmpl = (fs::temp_directory_path() / "bench_frames_XXXXXX").string();
            if (!::mkdtemp(tmpl.data())) continue;
            const fs::path dir = tmpl;
            run_process({ffmpeg, "-y", "-i", clips[i].string(), "-vf", "fps=1", "-qscale:v", "2", "-hide_banner",
                         "-loglevel", "error", (dir / "frame_%05d.jpg").string()});
            long k = 0;
            for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++k;
            frames += k;
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    };
    std::vector<std::jthread> pool;
    for (int w = 0; w < jobs; ++w) pool.emplace_back(work);
    pool.clear();
    return frames;
}

int main(int argc, char** argv) {
    const char* env = std::getenv("OSTREL_CORPUS_DIR");
    const fs::path corpus = env ? fs::path(env) : fs::path(OSTREL_CORPUS_DIR);
    const fs::path dir = corpus / "dev" / "clips";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        std::printf("no corpus at %s; nothing measured\n", dir.c_str());
        return 0;
    }
    const auto clips = list_videos(dir);
    const int jobs = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("fingerprinting %zu clips of %s with %d workers\n", clips.size(), dir.c_str(), jobs);

    // ffmpeg alone first, which also warms the file cache for both runs.
    auto t0 = Clock::now();
    const long frames = ffmpeg_only(clips, jobs);
    const double t_ffmpeg = seconds_since(t0);

    t0 = Clock::now();
    const BuildResult r = build_fingerprints(clips, 1, {}, jobs);
    const double t_build = seconds_since(t0);

    long sampled = 0;
    for (const auto& v : r.infos) sampled += v.frame_count;
    std::printf("  ffmpeg sampling alone: %7.2f s  (%ld frames)\n", t_ffmpeg, frames);
    std::printf("  build_fingerprints:    %7.2f s  (%zu clips, %zu failed, %ld frames, %.1f clips/s, %.1f frames/s)\n",
                t_build, r.infos.size(), r.failed.size(), sampled, double(r.infos.size()) / t_build,
                double(sampled) / t_build);
    std::printf("  ratio to ffmpeg alone: %7.2fx\n", t_build / t_ffmpeg);
    return 0;
}
