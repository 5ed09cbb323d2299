// GCC 12 warns falsely inside Eigen's AVX-512 product kernels (its
// _mm512_undefined_* intrinsics count as uninitialised); nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Experiments with grouping whole batches from material kept on disk, so a
// change to the batch fitting, the similarity or the check of local detail
// is scored in seconds. Not part of the application.
//   batch_lab clips CLIPS OUT.vec OUT.pts
//       reads every clip of the folder CLIPS as the application does (one
//       ffmpeg run, raw frames) and keeps each clip's frame vectors and the
//       points of its local detail
//   batch_lab eval OUT.vec LABELS.json [OUT.pts]
//       groups as the application does, without and with the check of
//       detail, and scores both against the labels (labels only score; they
//       never reach the fitting or the check). On a part of the batch:
//       LAB_SUB=F drops a share F of the shots, LAB_DROPCLIPS=F a share of
//       the clips one by one (shots that keep one take), LAB_SEED=S chooses,
//       LAB_BOARD=FILE keeps only the clips named in FILE. LAB_NEIGHBOURS,
//       LAB_BAND, LAB_MATCHED, LAB_CONTRAST, LAB_MARGIN, LAB_DROP change the
//       check; LAB_ERR=1 lists the mixed groups and split shots, with what
//       the check saw of each pair of different shots left above the cut.
//   batch_lab time OUT.pts
//       the time of scoring every pair of the first 60 clips
#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <span>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/batch_adapt.hpp"
#include "core/clip_facts.hpp"
#include "core/copies.hpp"
#include "core/features/dsift_vlad.hpp"
#include "core/frame_sampling.hpp"
#include "core/detail_check.hpp"
#include "core/discovery.hpp"
#include "core/features/npy.hpp"
#include "core/fileio.hpp"
#include "core/fingerprint.hpp"
#include "core/grouping.hpp"
#include "core/similarity.hpp"
#include "tools/batch_lab_store.hpp"
#include "tools/evaluate.hpp"

namespace fs = std::filesystem;
using namespace ostrel::core;
using namespace ostrel::batch_lab;

namespace {

int clips_cmd(const fs::path& dir, const fs::path& vec, const fs::path& pts) {
    const std::vector<fs::path> files = list_videos(dir);
    std::vector<Clip> clips(files.size());
    std::atomic<size_t> next{0};
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
            pool.emplace_back([&] {
                for (size_t i; (i = next++) < files.size();) {
                    const ClipFacts facts = read_clip_facts_here(files[i], "");
                    ClipFrames f = read_clip_frames(files[i], descriptor_request(facts, 1, 1), foreseen_frames(facts));
                    clips[i] = {files[i].filename().string(), std::move(f.vectors), std::move(f.points)};
                }
            });
    }
    save(clips, vec, pts);
    std::printf("%zu clips\n", clips.size());
    return 0;
}


// Every clip of `dir` read as the application reads it, keeping each
// frame's raw descriptor vector (before the learned projection) and the
// points of its detail frames: material for learning other constants.
int raw_cmd(const fs::path& dir, const fs::path& vec, const fs::path& pts) {
    const auto& ex = dynamic_cast<const ostrel::core::features::DsiftVladExtractor&>(default_extractor());
    const std::vector<fs::path> files = list_videos(dir);
    std::vector<Clip> clips(files.size());
    std::atomic<size_t> next{0};
    {
        std::vector<std::jthread> pool;
        const unsigned jobs = unsigned(env("LAB_JOBS", std::max(1u, std::thread::hardware_concurrency())));
        for (unsigned t = 0; t < jobs; ++t)
            pool.emplace_back([&] {
                ostrel::core::features::FrameWorkspace ws;
                Eigen::RowVectorXf rv;
                for (size_t i; (i = next++) < files.size();) {
                    const ClipFacts facts = read_clip_facts_here(files[i], "");
                    const auto expected = foreseen_frames(facts);
                    std::vector<ostrel::core::features::RgbImage> frames;
                    for_each_frame(files[i], descriptor_request(facts, 1, 1),
                                   [&](const ostrel::core::features::RgbImage& img) { frames.push_back(img); });
                    Clip c{files[i].filename().string(), {}, std::nullopt};
                    const auto at = detail_frames(int(frames.size()));
                    ClipPoints cp;
                    for (size_t f = 0; f < frames.size(); ++f) {
                        ostrel::core::features::FrameDetail detail;
                        const bool keep = std::find(at.begin(), at.end(), int(f)) != at.end();
                        ex.raw(frames[f], ws, rv, keep ? &detail : nullptr);
                        c.frames.emplace_back(rv.data(), rv.data() + rv.size());
                        for (int p = 0; p < DETAIL_FRAMES; ++p)
                            if (keep && at[size_t(p)] == int(f)) cp.frames[size_t(p)] = ex.frame_points(detail, ws);
                    }
                    (void)expected;
                    if (!frames.empty()) c.points = cp;
                    clips[i] = std::move(c);
                }
            });
    }
    save(clips, vec, pts);
    std::printf("%zu clips\n", clips.size());
    return 0;
}


// The suggestion as the application makes it; without one, every clip alone.
double lab_threshold(const MergeHistory& h, std::optional<double> cut, const DetailRules& rules) {
    return checked_suggestion(h, cut, rules).value_or(1.0);
}

struct Scored {
    double f1, ari, best, t;
    size_t groups;
    Partition parts;
};

// Scored at the threshold suggested for pairs checked at `cut` (nothing:
// none checked).
Scored score_sim(const SimMatrix& sim, const std::vector<std::string>& labels, std::optional<double> cut = {},
                 const DetailRules& rules = {}) {
    const MergeHistory h = _agglomerate(sim);
    const double t = lab_threshold(h, cut, rules);
    Partition p = cluster_by_threshold(h, t);
    const auto sc = ostrel::tools::score_grouping(p, labels);
    double best = 0;
    for (int step = 0; step < h.steps(); ++step)
        best = std::max(best, ostrel::tools::score_grouping(h.partition(step), labels).f1);
    return {sc.f1, sc.ari, best, t, p.size(), std::move(p)};
}

// The clips eval keeps: every one, or a part of the batch as asked.
std::vector<const Clip*> chosen(const std::vector<Clip>& clips, const nlohmann::json& labels) {
    std::set<std::string> dropped_shots, only;
    const unsigned seed = unsigned(env("LAB_SEED", 1));
    if (const double sub = env("LAB_SUB", 0); sub > 0) {
        std::set<std::string> all;
        for (const auto& c : clips) all.insert(labels.value(c.name, "?"));
        std::vector<std::string> v(all.begin(), all.end());
        std::mt19937 g(seed);
        std::shuffle(v.begin(), v.end(), g);
        dropped_shots.insert(v.begin(), v.begin() + long(double(v.size()) * sub));
    }
    if (const char* f = std::getenv("LAB_BOARD")) {
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);) only.insert(line);
    }
    std::mt19937 gen(seed * 7919u);
    std::uniform_real_distribution<double> u01(0, 1);
    const double drop = env("LAB_DROPCLIPS", 0);
    std::vector<const Clip*> out;
    for (const auto& c : clips) {
        if (dropped_shots.count(labels.value(c.name, "?"))) continue;
        if (drop > 0 && u01(gen) < drop) continue;
        if (!only.empty() && !only.count(c.name)) continue;
        out.push_back(&c);
    }
    return out;
}

int eval_cmd(const fs::path& vec, const fs::path& labels_path, const fs::path& pts) {
    const auto clips = load(vec, pts);
    const auto labels_json = nlohmann::json::parse(*read_file(labels_path));
    std::vector<VideoInfo> infos;
    std::vector<std::string> labels;
    std::vector<std::optional<ClipPoints>> points;
    for (const Clip* c : chosen(clips, labels_json)) {
        infos.push_back({c->name, condense_frames(c->frames), int(c->frames.size())});
        labels.push_back(labels_json.value(c->name, "?"));
        points.push_back(c->points);
    }
    const BatchFit fit = lab_fit(infos, &points);
    const std::vector<VideoInfo> fitted = apply_fit(infos, fit);
    const SimMatrix measured = similarity_matrix(fitted, Centring::none);
    const Scored before = score_sim(measured, labels);

    DetailRules rules = lab_rules();
    DetailCheck check(fitted, {}, fit.cut, [&](size_t k) { return points[k]; }, rules);
    SimTriangle tri = similarity_triangle(fitted, Centring::none);
    check.adjust(tri);
    const Eigen::Index n = tri.n();
    SimMatrix adj(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = i; j < n; ++j) adj(i, j) = adj(j, i) = tri(i, j);
    const Scored after = score_sim(adj, labels, check.cut(), rules);
    if (const char* dump = std::getenv("LAB_DUMP")) {
        // The measured and the checked table, the labels and the fit's cut,
        // for looking at them elsewhere.
        std::ofstream o(dump, std::ios::binary);
        const std::uint32_t nn = std::uint32_t(n);
        o.write(reinterpret_cast<const char*>(&nn), 4);
        const double cut = fit.cut.value_or(std::nan(""));
        o.write(reinterpret_cast<const char*>(&cut), 8);
        o.write(reinterpret_cast<const char*>(measured.data()), std::streamsize(sizeof(double) * size_t(n) * size_t(n)));
        o.write(reinterpret_cast<const char*>(adj.data()), std::streamsize(sizeof(double) * size_t(n) * size_t(n)));
        for (size_t i = 0; i < size_t(n); ++i) {
            const std::string l = labels[i] + "\t" + infos[i].path.string() + "\n";
            o.write(l.data(), std::streamsize(l.size()));
        }
    }

    if (env("LAB_ERR", 0) > 0) {
        std::map<std::string, std::set<size_t>> parts;
        for (size_t gi = 0; gi < after.parts.size(); ++gi) {
            std::set<std::string> shots;
            for (int i : after.parts[gi]) shots.insert(labels[size_t(i)]), parts[labels[size_t(i)]].insert(gi);
            if (shots.size() < 2) continue;
            std::printf("mixed:");
            for (int i : after.parts[gi]) std::printf(" %s(%s)", infos[size_t(i)].path.c_str(), labels[size_t(i)].c_str());
            std::printf("\n");
        }
        for (const auto& [l, gs] : parts)
            if (gs.size() > 1) std::printf("split %s into %zu groups\n", l.c_str(), gs.size());
        for (Eigen::Index i = 0; i < n; ++i)
            for (Eigen::Index j = i + 1; j < n; ++j)
                if (labels[size_t(i)] != labels[size_t(j)] && adj(i, j) >= after.t) {
                    const auto w = check.seen(size_t(i), size_t(j));
                    std::printf("  above the cut: %s-%s measured %+.3f from the cut, checked %d, score %d, best %d / %d\n",
                                infos[size_t(i)].path.c_str(), infos[size_t(j)].path.c_str(),
                                measured(i, j) - fit.cut.value_or(0.0), int(w.listed), w.score, w.best_i,
                                w.best_j);
                }
    }
    std::printf("%zu clips, %zu pairs scored | without the check F1 %.4f ARI %.4f best %.4f t %.3f groups %zu | with it "
                "F1 %.4f ARI %.4f best %.4f t %.3f groups %zu\n",
                labels.size(), check.scored(), before.f1, before.ari, before.best, before.t, before.groups, after.f1,
                after.ari, after.best, after.t, after.groups);
    return 0;
}


// Every pair of clips: whether they share a label, the measured similarity
// (fitted as the application fits), and the matches of their detail frames,
// first with first, last with last, first with last, last with first.
int pairs_cmd(const fs::path& vec, const fs::path& labels_path, const fs::path& pts, const fs::path& out_path) {
    const auto clips = load(vec, pts);
    const auto labels_json = nlohmann::json::parse(*read_file(labels_path));
    std::vector<VideoInfo> infos;
    std::vector<std::string> labels;
    std::vector<const Clip*> kept = chosen(clips, labels_json);
    for (const Clip* c : kept) {
        infos.push_back({c->name, condense_frames(c->frames), int(c->frames.size())});
        labels.push_back(labels_json.value(c->name, "?"));
    }
    const BatchFit fit = lab_fit(infos);
    const SimMatrix measured = similarity_matrix(apply_fit(infos, fit), Centring::none);
    const size_t n = infos.size();
    std::vector<std::array<int, 6>> sc(n * n);
    std::atomic<size_t> next{0};
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < 8; ++t)
            pool.emplace_back([&] {
                for (size_t i; (i = next++) < n;)
                    for (size_t j = i + 1; j < n; ++j) {
                        const auto& a = kept[i]->points;
                        const auto& b = kept[j]->points;
                        if (!a || !b) { sc[i * n + j] = {-1, -1, -1, -1, -1, -1}; continue; }
                        sc[i * n + j] = {frame_matches(a->frames[0], b->frames[0]), frame_matches(a->frames[1], b->frames[1]),
                                         frame_matches(a->frames[0], b->frames[1]), frame_matches(a->frames[1], b->frames[0]),
                                         tentative_count(a->frames[0], b->frames[0]), tentative_count(a->frames[1], b->frames[1])};
                    }
            });
    }
    std::ofstream o(out_path);
    o << "# cut " << fit.cut.value_or(0.5) << "\n";
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            const auto& s4 = sc[i * n + j];
            o << i << ' ' << j << ' ' << int(labels[i] == labels[j]) << ' ' << measured(Eigen::Index(i), Eigen::Index(j)) << ' '
              << s4[0] << ' ' << s4[1] << ' ' << s4[2] << ' ' << s4[3] << ' ' << s4[4] << ' ' << s4[5] << '\n';
        }
    return 0;
}


// The copies find_copies sees among the clips of `dir` (read as the
// application reads them), with their labels: takes of one shot and other
// shots must never be taken for copies.
int copies_cmd(const fs::path& dir, const fs::path& labels_path) {
    const auto labels = nlohmann::json::parse(*read_file(labels_path));
    const std::vector<fs::path> files = list_videos(dir);
    std::vector<ClipSketch> sketches(files.size());
    std::atomic<size_t> next{0};
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < unsigned(env("LAB_JOBS", 8)); ++t)
            pool.emplace_back([&] {
                for (size_t i; (i = next++) < files.size();) {
                    const ClipFacts facts = read_clip_facts_here(files[i], "");
                    sketches[i] = read_clip_frames(files[i], descriptor_request(facts, 1, 1), foreseen_frames(facts)).sketch;
                    sketches[i].duration = facts.probed ? facts.duration : 0;
                }
            });
    }
    const auto copies = find_copies(sketches);
    int found = 0;
    for (size_t i = 0; i < files.size(); ++i)
        if (copies[i]) {
            ++found;
            const std::string a = files[i].filename().string(), b = files[*copies[i]].filename().string();
            std::printf("copy: %s (%s) of %s (%s)\n", a.c_str(), labels.value(a, "?").c_str(), b.c_str(), labels.value(b, "?").c_str());
        }
    std::printf("%zu clips, %d copies\n", files.size(), found);
    return 0;
}

int time_cmd(const fs::path& pts) {
    std::vector<ClipPoints> v;
    for (auto& [name, points] : load_points(pts))
        if (points && v.size() < 60) v.push_back(std::move(*points));
    long pairs = 0, sum = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < v.size(); ++i)
        for (size_t j = i + 1; j < v.size(); ++j) sum += detail_score(v[i], v[j]), ++pairs;
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%ld pairs: %.1f us a pair (score sum %ld)\n", pairs, pairs ? us / double(pairs) : 0.0, sum);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 4 && a[0] == "clips") return clips_cmd(a[1], a[2], a[3]);
    if (a.size() == 4 && a[0] == "raw") return raw_cmd(a[1], a[2], a[3]);
    if (a.size() == 3 && a[0] == "copies") return copies_cmd(a[1], a[2]);
    if (a.size() == 5 && a[0] == "pairs") return pairs_cmd(a[1], a[2], a[3], a[4]);
    if ((a.size() == 3 || a.size() == 4) && a[0] == "eval") return eval_cmd(a[1], a[2], a.size() > 3 ? a[3] : "");
    if (a.size() == 2 && a[0] == "time") return time_cmd(a[1]);
    if (a.size() >= 5 && a[0] == "small") return small_cmd(std::stoi(a[1]), {a.begin() + 2, a.end()});
    std::fprintf(stderr,
                 "usage: batch_lab clips CLIPS OUT.vec OUT.pts | eval OUT.vec LABELS.json [OUT.pts] | time OUT.pts\n");
    return 2;
}
