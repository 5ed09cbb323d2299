// A board at batch scale, end to end: a project of N synthetic clips
// (records and fingerprint files, no videos) opened through the Backend, the
// grouping step of an analysis, re-grouping at three thresholds and the
// threshold plot through the page bridge, the plot of a board opened again,
// and 100 new clips placed as a scan places them. Prints wall time and the
// peak resident memory of each step; never fails on speed.
//
//   bench_batch [N ...]        (default: 10000 20000)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_clock.hpp"
#include "core/detail.hpp"
#include "core/features/extractor.hpp"
#include "core/fileio.hpp"
#include "core/grouping.hpp"
#include "core/take_quality.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/shell/operations.hpp"
#include "webgui/workspace/util.hpp"

using namespace ostrel;
using namespace ostrel::bench;

namespace {

// The peak resident set is reset before each step (Linux: clear_refs 5),
// so each figure is that step's own peak.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

struct Step {
    Clock::time_point t0 = Clock::now();
    double c0 = 0;
    const char* name;
    explicit Step(const char* n) : name(n) {
        reset_peak();
        t0 = Clock::now();
        c0 = cpu_now();
    }
    void done(const std::string& extra = "") const {
        std::printf("  %-36s %8.3f s wall %8.3f s cpu %7.0f MB peak  %s\n", name, seconds_since(t0),
                    cpu_now() - c0, peak_mb(), extra.c_str());
        std::fflush(stdout);
    }
};

// Takes of shots: one base vector per shot, each take the base plus noise,
// every clip sharing one batch look; the local detail of each take most of
// its shot's points moved a little (another framing), the rest new.
class Clips {
public:
    Clips(int dim, unsigned seed) : dim_(dim), gen_(seed), look_(make(2.0f)) {}
    Fingerprint next() {
        if (left_ == 0) {
            left_ = std::uniform_int_distribution<int>(1, 6)(gen_);
            base_ = make(1.0f);
            for (auto& f : base_points_.frames) f = random_frame();
        }
        --left_;
        points_ = take_of(base_points_);
        Fingerprint f(3, dim_);
        std::normal_distribution<float> noise(0.f, 0.45f);
        for (long k = 0; k < f.size(); ++k) f.data()[k] = look_.data()[k] + base_.data()[k] + noise(gen_);
        return f;
    }
    int seconds() { return std::uniform_int_distribution<int>(3, 12)(gen_); }
    // The detail of the take next() gave last.
    const core::ClipPoints& points() const { return points_; }

private:
    Fingerprint make(float scale) {
        Fingerprint f(3, dim_);
        std::normal_distribution<float> noise(0.f, scale);
        for (long k = 0; k < f.size(); ++k) f.data()[k] = noise(gen_);
        return f;
    }
    core::DetailPoint random_point() {
        core::DetailPoint p;
        p.x = std::uint16_t(std::uniform_int_distribution<int>(0, 256 * 16 - 1)(gen_));
        p.y = std::uint16_t(std::uniform_int_distribution<int>(0, 144 * 16 - 1)(gen_));
        p.word = std::uint8_t(std::uniform_int_distribution<int>(0, 31)(gen_));
        for (auto& c : p.code) c = gen_() | (std::uint64_t(gen_()) << 32);
        return p;
    }
    core::FramePoints random_frame() {
        core::FramePoints f{256, 144, {}};
        for (int k = 0; k < 192; ++k) f.points.push_back(random_point());
        return f;
    }
    // Another framing of the shot: most of its points moved by one zoom and
    // shift (plus a pixel or so), their codes a little changed; the rest new.
    core::ClipPoints take_of(const core::ClipPoints& shot) {
        core::ClipPoints out;
        std::uniform_real_distribution<float> u(0, 1);
        const float zoom = 1 + 0.2f * (u(gen_) - 0.5f), dx = 200 * (u(gen_) - 0.5f), dy = 100 * (u(gen_) - 0.5f);
        for (int f = 0; f < core::DETAIL_FRAMES; ++f) {
            out.frames[size_t(f)] = {256, 144, {}};
            for (const auto& p : shot.frames[size_t(f)].points) {
                core::DetailPoint q = p;
                if (u(gen_) < 0.35f) {
                    q = random_point();
                } else {
                    q.x = std::uint16_t(std::clamp(zoom * float(q.x) + dx + 16 * (u(gen_) - 0.5f), 0.f, 4095.f));
                    q.y = std::uint16_t(std::clamp(zoom * float(q.y) + dy + 16 * (u(gen_) - 0.5f), 0.f, 2303.f));
                    for (int b = 0; b < 20; ++b) q.code[size_t(b) % q.code.size()] ^= std::uint64_t(1) << (gen_() % 64);
                }
                out.frames[size_t(f)].points.push_back(q);
            }
            auto& v = out.frames[size_t(f)].points;
            std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.word < b.word; });
        }
        return out;
    }

    int dim_;
    std::mt19937 gen_;
    Fingerprint look_, base_;
    core::ClipPoints base_points_, points_;
    int left_ = 0;
};

// A plain write: thousands of files made for a benchmark need not each be
// flushed to the disk as the application's own writes are.
void put_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

json record(const std::string& sig, const std::string& orig, int seconds, bool is_new) {
    return json{{"sig", sig},  {"rel", orig},   {"committed", false}, {"isNew", is_new}, {"tag", ""},
                {"prompt", ""}, {"frame", 6},    {"seconds", seconds}, {"cols", 12},      {"aspect", 0.5625}};
}

std::unique_ptr<Backend> make_backend(const fs::path& root) {
    BackendOptions opts;
    opts.app_support = root / "app";
    opts.web_dir = root / "web";
    opts.temp_dir = root / "tmp";
    return std::make_unique<Backend>(opts);
}

std::string through_bridge(Backend& b, const std::string& op, const json& args, size_t* groups = nullptr) {
    const json r = call_operation(b, op, args);
    if (groups && r.contains("groups")) *groups = r["groups"].size();
    return r.dump();
}

void run(int n, const fs::path& root, bool with_points) {
    const int dim = core::default_extractor().dim();
    std::printf("n = %d clips, D = %d, %s\n", n, dim,
                with_points ? "with local detail (the geometric check runs)" : "without local detail");
    fs::create_directories(root / "web");
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "src");
    std::ofstream(root / "web" / "index.html") << "<!doctype html>";

    std::string pid;
    std::vector<std::string> origs;
    Clips clips(dim, unsigned(n));
    {
        Step s("make project (records, cache files)");
        auto b = make_backend(root);
        pid = call_operation(*b, "create_project", json::array({(root / "src").string(), "bench"}))["id"];
        call_operation(*b, "open_project", json::array({pid}));
        core::write_file_atomic(*b->fpdir / ws::FP_VERSION_FILE, core::default_extractor().version());
        json members = json::array();
        for (int i = 0; i < n; ++i) {
            const std::string orig = "clip" + std::to_string(i) + ".mp4";
            const std::string sig = ws::md5_hex(orig).substr(0, 16);
            put_file(*b->fpdir / (sig + ".npy"), ws::npy_encode(clips.next()));
            if (with_points) put_file(*b->fpdir / (sig + ".pts"), core::encode_points(clips.points()));
            b->meta[orig] = record(sig, orig, clips.seconds(), false);
            members.push_back(orig);
            origs.push_back(orig);
        }
        b->groups = json::array({json{{"name", ""}, {"note", ""}, {"prompt", ""}, {"origs", members}}});
        b->_persist();
        s.done();
    }

    auto b = make_backend(root);
    {
        Step s("open_project");
        const std::string out = through_bridge(*b, "open_project", json::array({pid}));
        s.done(std::to_string(out.size() / 1024) + " KB answer");
    }
    // The grouping step as an analysis runs it: right after reading the
    // clips, whose fingerprints and detail are still in memory.
    {
        Clips again(dim, unsigned(n));
        b->fp.clear();
        if (with_points) b->fresh_points = std::make_shared<std::unordered_map<std::string, core::ClipPoints>>();
        for (const auto& orig : origs) {
            b->fp[orig] = again.next();
            (void)again.seconds();
            if (!with_points) continue;
            core::ClipPoints pts = again.points();  // drawn for every clip, as the files were made
            if (b->fresh_points->size() < Backend::FRESH_POINTS_MAX)
                (*b->fresh_points)[b->meta[orig]["sig"].get<std::string>()] = std::move(pts);
        }
    }
    {
        Step s("grouping step of analyze");
        const auto checked = *b->_merge_history(origs, true);
        const auto& h = checked.history;
        const auto suggested = core::checked_suggestion(h, checked.cut);
        const auto parts = core::cluster_by_threshold(h, suggested.value_or(0.5));
        b->groups = b->_idx_groups_to_state(parts, origs);
        const size_t scored = b->detail_memo ? b->detail_memo->check->scored() : 0;
        s.done(std::to_string(parts.size()) + " groups at " + std::to_string(suggested.value_or(0.5)) + ", " +
               std::to_string(scored) + " pairs checked for detail");
    }
    b->fresh_points.reset();
    {
        // The same for a board opened again: everything read from the
        // project's cache files.
        b->fp.clear();
        b->detail_memo.reset();
        b->fit_memo.reset();
        Step s("grouping step, from the cache files");
        (void)b->_merge_history(origs, true);
        s.done();
    }
    for (double t : {0.6, 0.45, 0.3}) {
        Step s("recluster (bridge)");
        size_t groups = 0;
        through_bridge(*b, "recluster", json::array({t}), &groups);
        s.done("threshold " + std::to_string(t) + ": " + std::to_string(groups) + " groups");
    }
    {
        Step s("threshold_merges (bridge)");
        through_bridge(*b, "threshold_merges", json::array());
        s.done();
    }
    {
        // Every take measured: the board rates the takes of each group and
        // suggests one (copies looked up by similarity where they matter).
        std::mt19937 gen(7);
        std::normal_distribution<double> z(0, 1);
        for (auto& [orig, rec] : b->meta.items()) {
            core::ClipQuality q;
            q.frames = 5;
            q.sharpness = 0.4 * z(gen);
            q.detail = 3 + 0.3 * z(gen);
            q.motion = 4 + z(gen);
            q.flicker = std::abs(0.01 * z(gen));
            q.brightness = 110 + 10 * z(gen);
            json j = core::quality_json(q);
            j["bytes"] = 500000 + static_cast<int>(50000 * z(gen));
            j["width"] = 640;
            j["height"] = 360;
            j["seconds"] = 5.0;
            rec["quality"] = std::move(j);
        }
        size_t groups = 0;
        Step s("current_payload, takes rated (bridge)");
        through_bridge(*b, "current_payload", json::array(), &groups);
        s.done(std::to_string(groups) + " groups");
        json board = json::array();
        for (const auto& g : b->groups) board.push_back(g["origs"]);
        Step s2("suggest_picks (bridge)");
        through_bridge(*b, "suggest_picks", json::array({board}));
        s2.done();
        for (auto& [orig, rec] : b->meta.items()) rec.erase("quality");
    }
    {
        auto again = make_backend(root);
        through_bridge(*again, "open_project", json::array({pid}));
        Step s("board opened again: threshold_merges");
        through_bridge(*again, "threshold_merges", json::array());
        s.done();
    }
    {
        // 100 new clips placed one after another as a scan places them.
        std::vector<std::string> added;
        for (int i = 0; i < 100; ++i) {
            const std::string orig = "new" + std::to_string(i) + ".mp4";
            const std::string sig = ws::md5_hex(orig).substr(0, 16);
            put_file(*b->fpdir / (sig + ".npy"), ws::npy_encode(clips.next()));
            if (with_points) put_file(*b->fpdir / (sig + ".pts"), core::encode_points(clips.points()));
            b->meta[orig] = record(sig, orig, clips.seconds(), true);
            added.push_back(orig);
        }
        Step s("scan placement of 100 new clips");
        const size_t before = b->groups.size();
        b->_place_new(added, 0.45);
        s.done(std::to_string(added.size() - (b->groups.size() - before)) + " joined a group");
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {10000, 20000};
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    }
    std::printf("board at batch scale, one thread per operation; wall and cpu time and peak resident memory per step\n(the machine may be shared: cpu time is the steadier figure)\n");
    const fs::path base = fs::temp_directory_path() / ("ostrel-bench-batch-" + std::to_string(::getpid()));
    // OSTREL_BENCH_NO_POINTS: the clips without local detail, as before it was kept.
    const bool points = std::getenv("OSTREL_BENCH_NO_POINTS") == nullptr;
    for (int n : sizes) run(n, base / std::to_string(n), points);
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
