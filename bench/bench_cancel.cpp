// How soon a cancel stops the fingerprinting of a long clip: a clip of
// MINUTES minutes (default 10) is made once, its fingerprinting started, and
// the cancel flag set after two seconds; prints the time from the cancel to
// the return. Prints figures; never fails on speed.
//   bench_cancel [MINUTES]
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench_clock.hpp"
#include "core/discovery.hpp"
#include "core/fingerprint.hpp"
#include "core/fileio.hpp"
#include "core/process.hpp"

using namespace ostrel::core;
using ostrel::bench::Clock;
using ostrel::bench::seconds_since;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    std::string tmpl = (fs::temp_directory_path() / "bench_cancel_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const fs::path dir = tmpl;
    const fs::path clip = dir / "long.mp4";

    auto t0 = Clock::now();
    const auto made = run_process({_find_ffmpeg(), "-v", "error", "-f", "lavfi", "-i",
                                   "testsrc2=s=320x180:r=10:d=" + std::to_string(minutes * 60), "-c:v",
                                   "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.string()});
    if (made.exit_code != 0) {
        std::fprintf(stderr, "could not make the clip: %s\n", made.err.c_str());
        remove_tree(dir);
        return 1;
    }
    std::printf("clip: %d min, made in %.1f s\n", minutes, seconds_since(t0));

    std::atomic<bool> cancel{false};
    Clock::time_point returned;
    BuildResult result;
    std::thread run([&] {
        result = build_fingerprints({clip}, 1, {}, 1, &cancel);
        returned = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto pressed = Clock::now();
    cancel = true;
    run.join();
    std::printf("cancelled after 2 s: %s, returned %.3f s after the cancel\n",
                result.cancelled ? "yes" : "no (finished first)",
                std::chrono::duration<double>(returned - pressed).count());
    remove_tree(dir);
    return 0;
}
