// The first analysis of a batch against the floor: one bare decode of every
// clip at one frame per second (ffmpeg to a null output), clips side by
// side as the analysis runs them, on the same cores. Measures the real
// Backend `analyze` (records, fingerprints, sprite sheets, hashes, grouping)
// and `ostrel group`, the time of each phase, and the error of the time
// left that the progress reports gave. Then the same on synthetic batches of
// 4-10 s clips at 1280 x 720 and at 640 x 360, made once with ffmpeg and
// kept beside this program. Prints figures; never fails on speed.
//
//   taskset -c 10,11 bench_fingerprint [CLIPS] [--repeat R] [--synthetic N] [--make-only]
//     CLIPS: default $OSTREL_CORPUS_DIR/dev-batch/clips
//     R:     runs of each measurement, medians printed (default 3)
//     N:     clips of each synthetic batch (default 1000; 0 leaves them out)
//     --make-only: makes the synthetic batches on every core and stops
//       (then measure pinned to a few cores without waiting for them)
// Pin it to a few cores on a shared machine: the pool and ffmpeg's threads
// follow the cores this process may use.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_clock.hpp"
#include "core/discovery.hpp"
#include "core/frame_sampling.hpp"
#include "core/process.hpp"
#include "webgui/shell/backend.hpp"

using namespace ostrel;
using namespace ostrel::bench;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs argv for every clip (CLIP in argv stands for the clip) on `jobs`
// threads; returns the wall time.
double each_clip(const std::vector<fs::path>& clips, int jobs, const std::vector<std::string>& argv) {
    std::atomic<size_t> next{0};
    const auto t0 = Clock::now();
    auto work = [&] {
        for (size_t i; (i = next++) < clips.size();) {
            std::vector<std::string> a = argv;
            for (auto& s : a)
                if (s == "CLIP") s = clips[i].string();
            core::ProcessOptions opts;
            opts.capture_out = false;
            core::run_process(a, opts);
        }
    };
    {
        std::vector<std::jthread> pool;
        for (int w = 0; w < jobs; ++w) pool.emplace_back(work);
    }
    return seconds_since(t0);
}

struct Folder {
    fs::path path;
    explicit Folder(const std::string& prefix) {
        std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct Analysis {
    double total = 0;
    std::vector<std::pair<std::string, double>> phases;  // phase, seconds
    double worst_error = 0, error_at_10 = 0;              // of the predicted total time, from 10 % done
    size_t clips = 0;
};

// One first analysis through the Backend: a fresh application folder and
// project on `clips`'s folder (or a folder of links to them).
Analysis analyse(const fs::path& folder) {
    Folder root("bench_analysis_");
    BackendOptions opts;
    opts.app_support = root.path / "app";
    opts.web_dir = fs::path(OSTREL_SOURCE_DIR) / "web";
    opts.temp_dir = root.path;
    Backend b(opts);
    const json made = b.create_project(json(folder.string()), json("bench"));
    b.open_project(made["id"].get<std::string>());

    struct Event {
        double t, done;
        std::optional<double> left;
        std::string phase;
    };
    std::vector<Event> events;
    std::mutex m;
    const auto t0 = Clock::now();
    b.event_sink = [&](const json& e) {
        std::lock_guard<std::mutex> hold(m);
        Event ev{seconds_since(t0), e.value("done", 0.0), std::nullopt, e.value("phase", "")};
        if (e.contains("left") && e["left"].is_number()) ev.left = e["left"].get<double>();
        events.push_back(ev);
    };
    const json r = b.analyze();
    Analysis a;
    a.total = seconds_since(t0);
    a.clips = r.contains("groups") ? b.meta.size() : 0;
    b.event_sink = nullptr;
    std::string phase;
    double since = 0;
    for (const auto& e : events) {
        if (e.phase != phase) {
            if (!phase.empty()) a.phases.emplace_back(phase, e.t - since);
            phase = e.phase, since = e.t;
        }
        if (e.done >= 0.10 && e.left) {
            const double err = (e.t + *e.left) / a.total - 1;
            if (a.error_at_10 == 0) a.error_at_10 = err;
            if (std::abs(err) > std::abs(a.worst_error)) a.worst_error = err;
        }
    }
    if (!phase.empty()) a.phases.emplace_back(phase, a.total - since);
    return a;
}

// The clips of a synthetic batch (made on first use, kept in `dir`).
std::vector<fs::path> synthetic(const fs::path& dir, int n, const std::string& size, int jobs) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const char* sources[] = {"testsrc2", "mandelbrot", "smptebars", "cellauto", "life", "rgbtestsrc"};
    std::vector<fs::path> clips;
    std::vector<std::vector<std::string>> todo;
    std::mt19937 rng(7);
    for (int i = 0; i < n; ++i) {
        const int seconds = std::uniform_int_distribution<int>(4, 10)(rng);
        const std::string src = sources[std::uniform_int_distribution<int>(0, 5)(rng)];
        const int hue = std::uniform_int_distribution<int>(-90, 90)(rng);
        char name[32];
        std::snprintf(name, sizeof name, "s%04d.mp4", i);
        const fs::path clip = dir / name;
        clips.push_back(clip);
        if (fs::exists(clip, ec)) continue;
        todo.push_back({core::_find_ffmpeg(), "-y", "-v", "error", "-f", "lavfi", "-i",
                        src + "=size=" + size + ":rate=24", "-t", std::to_string(seconds), "-vf",
                        "hue=h=" + std::to_string(hue) + ",format=yuv420p", "-c:v", "libx264", "-preset", "veryfast",
                        "-threads", "1", "-f", "mp4", (dir / (std::string(name) + ".tmp")).string()});
    }
    if (!todo.empty()) {
        std::printf("making %zu synthetic clips at %s in %s (once) ...\n", todo.size(), size.c_str(), dir.c_str());
        std::fflush(stdout);
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t i; (i = next++) < todo.size();) {
                core::run_process(todo[i]);
                const fs::path part = todo[i].back();
                fs::path done = part;
                done.replace_extension();  // drops ".tmp"
                std::error_code e2;
                fs::rename(part, done, e2);
            }
        };
        std::vector<std::jthread> pool;
        for (int w = 0; w < jobs; ++w) pool.emplace_back(work);
    }
    return clips;
}

void measure(const std::string& title, const fs::path& folder, int repeat, bool with_group) {
    const auto clips = core::list_videos(folder);
    const int jobs = core::available_cores();
    const int threads = core::ffmpeg_threads_for(std::min<int>(jobs, int(clips.size())));
    const std::string ffmpeg = core::_find_ffmpeg();
    const auto decoder = core::decoder_program();
    std::printf("\n%s: %zu clips, %d cores (decoding threads %d, %s)\n", title.c_str(), clips.size(), jobs, threads,
                decoder ? "frame decoder kept running" : "one ffmpeg run per clip");
    std::fflush(stdout);
    // The floor first, which also warms the file cache for every run.
    std::vector<double> floor_plain, floor_same, first, group;
    std::vector<Analysis> runs;
    for (int k = 0; k < repeat; ++k) {
        floor_plain.push_back(each_clip(clips, jobs, {ffmpeg, "-v", "error", "-i", "CLIP", "-vf", "fps=1", "-f", "null", "-"}));
        floor_same.push_back(each_clip(clips, jobs, {ffmpeg, "-v", "error", "-threads", std::to_string(threads), "-i",
                                                     "CLIP", "-vf", "fps=1", "-f", "null", "-"}));
        runs.push_back(analyse(folder));
        first.push_back(runs.back().total);
        if (with_group) {
            const auto t0 = Clock::now();
            core::ProcessOptions opts;
            core::run_process({OSTREL_BIN, "group", folder.string(), "--json"}, opts);
            group.push_back(seconds_since(t0));
        }
    }
    const double fp = median(floor_plain), fs_ = median(floor_same), fa = median(first);
    auto spread = [](const std::vector<double>& v) {
        return std::to_string(*std::min_element(v.begin(), v.end())).substr(0, 6) + "-" +
               std::to_string(*std::max_element(v.begin(), v.end())).substr(0, 6);
    };
    std::printf("  floor, ffmpeg's own threads:    %8.2f s  (runs %s)\n", fp, spread(floor_plain).c_str());
    std::printf("  floor, -threads %d as analysis:  %8.2f s  (runs %s)\n", threads, fs_, spread(floor_same).c_str());
    std::printf("  first analysis (Backend):       %8.2f s  (runs %s)  %.1f clips/s\n", fa, spread(first).c_str(),
                double(clips.size()) / fa);
    std::printf("    / floor (own threads) %.2fx, / floor (same threads) %.2fx   (goal <= 1.3x)\n", fa / fp, fa / fs_);
    if (with_group) {
        const double g = median(group);
        std::printf("  ostrel group:                   %8.2f s  (runs %s)\n", g, spread(group).c_str());
        std::printf("    / floor (own threads) %.2fx, / floor (same threads) %.2fx   (goal <= 1.15x)\n", g / fp, g / fs_);
    }
    // Phases and estimate of the median run.
    std::vector<size_t> order(runs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return runs[x].total < runs[y].total; });
    const Analysis& mid = runs[order[order.size() / 2]];
    std::printf("  phases of the median analysis:");
    for (const auto& [phase, s] : mid.phases) std::printf("  %s %.2f s", phase.c_str(), s);
    std::printf("\n  time left as reported: predicted total off by %+.0f %% at 10 %% done, worst %+.0f %% from 10 %% on"
                " (goal within 25 %%); worst of all runs",
                100 * mid.error_at_10, 100 * mid.worst_error);
    double worst = 0;
    for (const auto& r : runs)
        if (std::abs(r.worst_error) > std::abs(worst)) worst = r.worst_error;
    std::printf(" %+.0f %%\n", 100 * worst);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 3, synthetic_n = 1000;
    bool make_only = false;
    std::optional<fs::path> dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else if (a == "--synthetic" && i + 1 < argc) synthetic_n = std::max(0, std::atoi(argv[++i]));
        else if (a == "--make-only") make_only = true;
        else dir = a;
    }
    const char* env = std::getenv("OSTREL_CORPUS_DIR");
    const fs::path corpus = env ? fs::path(env) : fs::path(OSTREL_CORPUS_DIR);
    if (!dir) dir = corpus / "dev-batch" / "clips";
    std::error_code ec;
    if (make_only) {
        const fs::path cache = fs::canonical("/proc/self/exe").parent_path() / "synthetic_clips";
        for (const char* size : {"1280x720", "640x360"})
            synthetic(cache / (std::string(size) + "-" + std::to_string(synthetic_n)), synthetic_n, size,
                      int(std::max(1u, std::thread::hardware_concurrency())));
        return 0;
    }
    if (fs::is_directory(*dir, ec)) measure(dir->parent_path().filename().string(), *dir, repeat, true);
    else std::printf("no clips at %s; corpus not measured\n", dir->c_str());

    if (synthetic_n > 0) {
        const fs::path cache = fs::canonical("/proc/self/exe").parent_path() / "synthetic_clips";
        for (const char* size : {"1280x720", "640x360"}) {
            const fs::path d = cache / (std::string(size) + "-" + std::to_string(synthetic_n));
            synthetic(d, synthetic_n, size, core::available_cores());
            measure(std::to_string(synthetic_n) + " synthetic clips at " + size, d, std::max(1, repeat / 2), false);
        }
    }
    return 0;
}
