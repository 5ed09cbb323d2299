// How long an export takes now that every copy is flushed to the disk before
// it takes its name and every step is written down: N clips (stand-in files
// of SIZE kilobytes, default 400 of 200 KB) in 10 groups exported by copy,
// rebuilt by copy and by move, and, from another folder, exported by move.
// Prints milliseconds in all and per clip; never fails on speed.
//   bench_export [N] [SIZE_KB]
#include <stdlib.h>

#include <cstdio>
#include <random>
#include <string>

#include "bench_clock.hpp"
#include "core/fileio.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/shell/operations.hpp"

namespace fs = std::filesystem;
using ostrel::json;
using ostrel::bench::Clock;
using ostrel::bench::seconds_since;

namespace {

// A project on `src` holding `n` clip files with records, and its board.
json prepare(ostrel::Backend& b, const fs::path& src, int n, size_t size, std::mt19937& rng) {
    fs::create_directories(src);
    const json view = b.create_project(src.string(), "基准");
    b.open_project(view.at("id").get<std::string>());
    json groups = json::array();
    for (int g = 0; g < 10; ++g) groups.push_back(json{{"name", "组" + std::to_string(g + 1)}, {"clips", json::array()}});
    std::string bytes(size, '\0');
    for (int i = 0; i < n; ++i) {
        for (auto& ch : bytes) ch = static_cast<char>(rng());
        const std::string name = "clip_" + std::to_string(i) + ".mp4";
        ostrel::core::write_file_atomic(src / name, bytes);
        b.meta[name] = json{{"sig", "0123456789abcdef"}, {"rel", name}, {"committed", false}, {"isNew", false},
                            {"tag", ""}, {"prompt", ""}, {"frame", 0}, {"seconds", 2}, {"cols", 1}, {"aspect", 0.5625},
                            // What ingestion reads of a clip: the export's list needs no ffprobe run then.
                            {"width", 320}, {"height", 180}, {"duration", 2.0}};
        groups[i % 10]["clips"].push_back(json{{"id", name}});
    }
    b._persist();
    return groups;
}

void timed(ostrel::Backend& b, const char* what, const std::string& op, const json& args, int n) {
    const auto t0 = Clock::now();
    const json r = ostrel::call_operation(b, op, args);
    const double s = seconds_since(t0);
    if (r.contains("error")) std::printf("%-26s failed: %s\n", what, r["error"].get<std::string>().c_str());
    else std::printf("%-26s %8.1f ms  %6.2f ms per clip\n", what, s * 1000, s * 1000 / n);
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
    const size_t kb = argc > 2 ? static_cast<size_t>(std::max(1, std::atoi(argv[2]))) : 200;
    std::string tmpl = (fs::temp_directory_path() / "bench_export_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const fs::path dir = tmpl;
    for (const char* d : {"app", "web", "tmp"}) fs::create_directories(dir / d);
    ostrel::core::write_file_atomic(dir / "web" / "index.html", "<!doctype html>");
    ostrel::BackendOptions o;
    o.app_support = dir / "app";
    o.web_dir = dir / "web";
    o.temp_dir = dir / "tmp";
    std::mt19937 rng(1);
    std::printf("%d clips of %zu KB in 10 groups\n", n, kb);
    {
        ostrel::Backend b(o);
        const json board = prepare(b, dir / "copied", n, kb * 1024, rng);
        timed(b, "export by copy", "apply", json::array({board, "copy"}), n);
        timed(b, "rebuild by copy", "apply_full", json::array({board, "copy"}), n);
        timed(b, "rebuild by move", "apply_full", json::array({board, "move"}), n);
    }
    {
        ostrel::Backend b(o);
        const json board = prepare(b, dir / "moved", n, kb * 1024, rng);
        timed(b, "export by move", "apply", json::array({board, "move"}), n);
    }
    ostrel::core::remove_tree(dir);
    return 0;
}
