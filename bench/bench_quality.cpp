// Grouping quality of the frame descriptor on a labelled corpus (a folder
// with clips/ and labels.json): the whole pipeline (frames at one per
// second, three-segment fingerprints, the descriptor's last step fitted to
// the batch, centred cosine with the duration penalty, complete linkage, the
// suggested threshold) scored against the
// labels, for the built-in constants (seed 1) and for constants learned
// again from the corpus's own clips with seeds 2 and 3; each half of the
// shots scored with constants learned from the other half only (clips of
// photographs the descriptor never saw); then the descriptor's time per
// frame on one core, from the raw frames that sampling gives.
// Prints figures; never fails on quality or speed.
//   bench_quality [CORPUS] [--json OUT]
//     CORPUS: default $OSTREL_CORPUS_DIR/dev (the shared corpus beside the
//             source tree when the variable is not set)
//     OUT:    the seed-1 groups in the format of `ostrel group --json`,
//             for score.py
// Constants for seeds 2 and 3 and for the halves are made by the
// learn_descriptor tool the first time and kept in the folder
// OSTREL_QUALITY_CONSTANTS (default: quality_constants beside this program),
// one subfolder per corpus and built-in descriptor version, so relearning
// the built-in constants (a new recipe) learns these again too.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/batch_adapt.hpp"
#include "core/batch_grouping.hpp"
#include "core/detail_check.hpp"
#include "core/discovery.hpp"
#include "core/errors.hpp"
#include "core/features/dsift_vlad.hpp"
#include "core/features/npy.hpp"
#include "core/fileio.hpp"
#include "core/fingerprint.hpp"
#include "core/grouping.hpp"
#include "core/process.hpp"
#include "core/similarity.hpp"
#include "tools/evaluate.hpp"

using namespace ostrel::core;
namespace tools = ostrel::tools;
namespace feat = ostrel::core::features;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    tools::Scores at_suggested;
    double best_cut_f1 = 0;
    double threshold = 0.5;
    bool suggested = false;
    size_t groups = 0;
    double lowest_pure = 0, first_mixed = 0;  // merge values around the first mixed merge
    Partition partition;
};

// Grouped as the application groups: the descriptor's last step fitted to
// the batch by `model`, then similarity, the geometric check of detail
// (without points: none), linkage and the suggestion.
Outcome group_and_score(const std::vector<VideoInfo>& infos, const std::vector<std::string>& labels,
                        const ScatterModel& model, const std::vector<std::optional<ClipPoints>>& points = {},
                        const std::vector<ClipSketch>& sketches = {}) {
    const BatchGrouping grouped = group_batch(infos, points, sketches, &model);
    const MergeHistory& history = grouped.history;
    Outcome o;
    const auto& s = grouped.suggested;
    o.suggested = s.has_value();
    o.threshold = s.value_or(0.5);
    o.partition = cluster_by_threshold(history, o.threshold);
    o.groups = o.partition.size();
    o.at_suggested = tools::score_grouping(o.partition, labels);
    for (int t = 0; t < history.steps(); ++t) {
        const Partition p = history.partition(t);
        o.best_cut_f1 = std::max(o.best_cut_f1, tools::score_grouping(p, labels).f1);
        if (t == 0 || o.first_mixed != 0) continue;
        bool mixed = false;
        for (const auto& grp : p)
            for (int i : grp) mixed |= labels[size_t(i)] != labels[size_t(grp[0])];
        if (mixed) o.first_mixed = history.value(t);
        else o.lowest_pure = history.value(t);
    }
    return o;
}

void print_row(const std::string& name, const Outcome& o) {
    std::printf("%-24s F1 %.4f  ARI %.4f  best-cut F1 %.4f  threshold %.4f%s  groups %zu  "
                "(last pure merge %.3f, first mixed %.3f)\n",
                name.c_str(), o.at_suggested.f1, o.at_suggested.ari, o.best_cut_f1, o.threshold,
                o.suggested ? "" : " (none suggested)", o.groups, o.lowest_pure, o.first_mixed);
}

double thread_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

feat::MatrixRM load_npy(const fs::path& p) {
    const auto bytes = read_file(p);
    if (!bytes) throw RuntimeError("cannot read " + p.string());
    return feat::parse_npy({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}, p.string());
}

struct Learned {
    feat::DescriptorConstants constants;
    ScatterModel model;
};

// Constants learned from the clips of `clips` with `seed`, kept in `d`;
// made by the learning tool when absent.
std::optional<Learned> learned_constants(const fs::path& d, const fs::path& clips, int seed) {
    std::error_code ec;
    if (!fs::exists(d / "counts.npy", ec)) {
#ifdef OSTREL_LEARN_TOOL
        std::printf("learning constants for %s (a few minutes, once) ...\n", d.filename().c_str());
        std::fflush(stdout);
        ProcessOptions opts;
        opts.capture_out = false;
        const auto r = run_process({OSTREL_LEARN_TOOL, clips.string(), d.string(), "--seed", std::to_string(seed)}, opts);
        if (r.exit_code != 0) {
            std::printf("learn_descriptor failed for %s: %s\n", d.filename().c_str(), r.err.c_str());
            return std::nullopt;
        }
#else
        (void)clips;
        (void)seed;
        std::printf("no constants in %s and no learning tool built\n", d.c_str());
        return std::nullopt;
#endif
    }
    Learned l;
    l.constants.codebook = load_npy(d / "codebook.npy");
    l.constants.mean = load_npy(d / "mean.npy");
    l.constants.projection = load_npy(d / "projection.npy");
    l.model = scatter_model(load_npy(d / "total.npy"), load_npy(d / "within.npy"), load_npy(d / "counts.npy"));
    return l;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> json_out;
    std::optional<fs::path> corpus_arg;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json" && i + 1 < argc) json_out = argv[++i];
        else corpus_arg = a;
    }

    const char* env = std::getenv("OSTREL_CORPUS_DIR");
    fs::path corpus = corpus_arg ? *corpus_arg : (env ? fs::path(env) : fs::path(OSTREL_CORPUS_DIR)) / "dev";
    corpus = fs::weakly_canonical(corpus);
    if (corpus.filename().empty()) corpus = corpus.parent_path();
    const fs::path clips_dir = corpus / "clips";
    const auto label_text = read_file(corpus / "labels.json");
    std::error_code ec;
    if (!fs::is_directory(clips_dir, ec) || !label_text) {
        std::printf("no corpus at %s; nothing measured\n", corpus.c_str());
        return 0;
    }
    const auto label_json = nlohmann::json::parse(*label_text);
    const std::vector<fs::path> clips = list_videos(clips_dir);
    const auto& ex0 = default_extractor();
    std::printf("corpus %s\ndescriptor %s, D = %d; %zu clips\n\n", corpus.filename().c_str(), ex0.version().c_str(),
                ex0.dim(), clips.size());

    // Seed 1, the built-in constants: the real pipeline end to end.
    const auto t0 = std::chrono::steady_clock::now();
    BuildResult built = build_fingerprints(clips);
    const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (const auto& [path, msg] : built.failed) std::printf("failed: %s: %s\n", path.c_str(), msg.c_str());
    std::vector<std::string> labels;
    for (const auto& info : built.infos) labels.push_back(label_json.value(info.path.filename().string(), "?"));
    const Outcome o1 = group_and_score(built.infos, labels, default_scatter_model(), built.points, built.sketches);
    std::printf("build_fingerprints: %.1f s for %zu clips (all cores)\n", build_s, built.infos.size());
    print_row("seed 1 (built-in)", o1);
    print_row("  without detail check", group_and_score(built.infos, labels, default_scatter_model()));
    std::fflush(stdout);
    if (json_out) {
        nlohmann::ordered_json j;
        j["threshold"] = o1.threshold;
        j["suggested"] = o1.suggested ? nlohmann::ordered_json(o1.threshold) : nlohmann::ordered_json();
        j["groups"] = nlohmann::ordered_json::array();
        for (const auto& g : o1.partition) {
            auto names = nlohmann::ordered_json::array();
            for (int i : g) names.push_back(built.infos[size_t(i)].path.filename().string());
            j["groups"].push_back(names);
        }
        std::ofstream(*json_out) << j.dump(1) << "\n";
    }

    // Frames sampled once, as fingerprinting samples them (raw pictures from
    // ffmpeg at the descriptor's size), kept in memory for the other seeds
    // and the timing.
    std::vector<std::vector<feat::RgbImage>> frames;  // per clip of built.infos
    for (const auto& info : built.infos) {
        std::vector<feat::RgbImage> f;
        for_each_frame(info.path, descriptor_request(info.path), [&](const feat::RgbImage& img) { f.push_back(img); });
        frames.push_back(std::move(f));
    }
    std::string tmpl = (fs::temp_directory_path() / "bench_quality_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::printf("cannot make a temporary folder\n");
        return 1;
    }
    const fs::path scratch = tmpl;
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code e;
            fs::remove_all(p, e);
        }
    } cleanup{scratch};

    const char* cdir = std::getenv("OSTREL_QUALITY_CONSTANTS");
    const fs::path const_dir = (cdir ? fs::path(cdir) : fs::canonical("/proc/self/exe").parent_path() / "quality_constants") /
                               (corpus.filename().string() + "-" + ex0.version());
    // Fingerprints of the clips `which` (positions in built.infos) by `ex`,
    // and the points of their detail frames.
    struct Described {
        std::vector<VideoInfo> infos;
        std::vector<std::optional<ClipPoints>> points;
    };
    auto fingerprints = [&](const feat::DsiftVladExtractor& ex, const std::vector<size_t>& which) {
        Described d;
        for (size_t k : which) {
            std::vector<std::vector<float>> v;
            const auto detail_at = detail_frames(int(frames[k].size()));
            ClipPoints pts;
            for (size_t f = 0; f < frames[k].size(); ++f) {
                feat::FrameDetail detail;
                const bool keep = std::find(detail_at.begin(), detail_at.end(), int(f)) != detail_at.end();
                v.push_back(ex.describe_rgb(frames[k][f], keep ? &detail : nullptr));
                for (int p = 0; p < DETAIL_FRAMES; ++p)
                    if (keep && detail_at[size_t(p)] == int(f)) pts.frames[size_t(p)] = *ex.detail_points(detail);
            }
            d.infos.push_back({built.infos[k].path, condense_frames(v), int(v.size())});
            d.points.push_back(frames[k].empty() ? std::nullopt : std::optional<ClipPoints>(pts));
        }
        return d;
    };
    std::vector<size_t> everything(built.infos.size());
    for (size_t k = 0; k < everything.size(); ++k) everything[k] = k;
    for (int seed : {2, 3}) {
        const auto c = learned_constants(const_dir / ("seed" + std::to_string(seed)), clips_dir, seed);
        if (!c) continue;
        const feat::DsiftVladExtractor ex(c->constants, "seed" + std::to_string(seed));
        const Described d = fingerprints(ex, everything);
        print_row("seed " + std::to_string(seed) + " (learned here)", group_and_score(d.infos, labels, c->model, d.points));
        std::fflush(stdout);
    }

    // Photographs the projection never saw: the shots are split into two
    // halves (every other shot name); constants are learned (seed 1) from the
    // clips of one half only and the other half is grouped and scored.
    std::vector<std::string> shots(labels.begin(), labels.end());
    std::sort(shots.begin(), shots.end());
    shots.erase(std::unique(shots.begin(), shots.end()), shots.end());
    auto half_of = [&](const std::string& label) {
        return int(std::lower_bound(shots.begin(), shots.end(), label) - shots.begin()) % 2;
    };
    for (int half = 0; half < 2; ++half) {
        const fs::path learn_dir = scratch / ("learn_from_" + std::to_string(1 - half));
        fs::create_directories(learn_dir);
        std::vector<size_t> scored;
        std::vector<std::string> scored_labels;
        for (size_t k = 0; k < built.infos.size(); ++k) {
            if (half_of(labels[k]) == half) {
                scored.push_back(k);
                scored_labels.push_back(labels[k]);
            } else {
                fs::create_symlink(fs::absolute(built.infos[k].path), learn_dir / built.infos[k].path.filename());
            }
        }
        const auto c = learned_constants(const_dir / ("heldout" + std::to_string(half)), learn_dir, 1);
        if (!c) continue;
        const feat::DsiftVladExtractor ex(c->constants, "heldout");
        const Described d = fingerprints(ex, scored);
        print_row("unseen half " + std::string(1, char('A' + half)) + " (" + std::to_string(scored.size()) + " clips)",
                  group_and_score(d.infos, scored_labels, c->model, d.points));
        std::fflush(stdout);
    }

    // Time per frame on one core as the application spends it: every frame
    // described, the detail frames keeping their detail and giving their
    // points; the first pass warms up.
    long n = 0;
    double cpu = 0;
    const auto w0 = std::chrono::steady_clock::now();
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& clip : frames) {
            const double c0 = thread_ms();
            const auto at = detail_frames(int(clip.size()));
            for (size_t f = 0; f < clip.size(); ++f) {
                feat::FrameDetail detail;
                const bool keep = std::find(at.begin(), at.end(), int(f)) != at.end();
                const auto v = ex0.describe_rgb(clip[f], keep ? &detail : nullptr);
                if (keep) (void)ex0.detail_points(detail);
            }
            if (pass == 1) cpu += thread_ms() - c0, n += long(clip.size());
        }
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count() / 2;
    std::printf("\ndescriptor time: %.2f ms/frame CPU on one thread (wall %.2f ms/frame), %ld frames, from the raw "
                "frames ffmpeg gives, the points of two frames per clip included\n",
                cpu / double(n), wall / double(n), n);
    return 0;
}
