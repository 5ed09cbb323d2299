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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/batch_adapt.hpp"
#include "core/clip_facts.hpp"
#include "core/detail_check.hpp"
#include "core/discovery.hpp"
#include "core/fileio.hpp"
#include "core/fingerprint.hpp"
#include "core/grouping.hpp"
#include "core/similarity.hpp"
#include "tools/evaluate.hpp"

namespace fs = std::filesystem;
using namespace ostrel::core;

namespace {

double env(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v ? std::atof(v) : fallback;
}

struct Clip {
    std::string name;
    std::vector<std::vector<float>> frames;
    std::optional<ClipPoints> points;
};

// Records of length-prefixed fields: a count, then per clip its name, its
// frames (count, width, values) in one file and its points' cache bytes in
// the other.
void put32(std::ofstream& o, std::uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); }
std::uint32_t get32(std::ifstream& in) {
    std::uint32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), 4);
    return v;
}

void save(const std::vector<Clip>& clips, const fs::path& vec, const fs::path& pts) {
    std::ofstream v(vec, std::ios::binary), p(pts, std::ios::binary);
    put32(v, std::uint32_t(clips.size()));
    for (const auto& c : clips) {
        put32(v, std::uint32_t(c.name.size()));
        v.write(c.name.data(), std::streamsize(c.name.size()));
        const std::uint32_t d = c.frames.empty() ? 0 : std::uint32_t(c.frames[0].size());
        put32(v, std::uint32_t(c.frames.size()));
        put32(v, d);
        for (const auto& f : c.frames) v.write(reinterpret_cast<const char*>(f.data()), std::streamsize(d) * 4);
        const std::string bytes = c.points ? encode_points(*c.points) : std::string();
        put32(p, std::uint32_t(c.name.size()));
        p.write(c.name.data(), std::streamsize(c.name.size()));
        put32(p, std::uint32_t(bytes.size()));
        p.write(bytes.data(), std::streamsize(bytes.size()));
    }
}

std::vector<Clip> load(const fs::path& vec, const fs::path& pts) {
    std::ifstream v(vec, std::ios::binary);
    if (!v) throw std::runtime_error("cannot read " + vec.string());
    std::vector<Clip> clips(get32(v));
    std::map<std::string, size_t> at;
    for (auto& c : clips) {
        c.name.resize(get32(v));
        v.read(c.name.data(), std::streamsize(c.name.size()));
        const std::uint32_t r = get32(v), d = get32(v);
        c.frames.assign(r, std::vector<float>(d));
        for (auto& f : c.frames) v.read(reinterpret_cast<char*>(f.data()), std::streamsize(d) * 4);
        at[c.name] = size_t(&c - clips.data());
    }
    if (pts.empty()) return clips;
    std::ifstream p(pts, std::ios::binary);
    while (p.peek() != EOF) {
        std::string name(get32(p), '\0');
        p.read(name.data(), std::streamsize(name.size()));
        std::string bytes(get32(p), '\0');
        p.read(bytes.data(), std::streamsize(bytes.size()));
        if (auto it = at.find(name); it != at.end()) clips[it->second].points = decode_points(bytes);
    }
    return clips;
}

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
    const double t = checked_suggestion(h, cut, rules).value_or(0.5);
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
    const BatchFit fit = fit_fingerprints(infos);
    const std::vector<VideoInfo> fitted = apply_fit(infos, fit);
    const SimMatrix measured = similarity_matrix(fitted, Centring::none);
    const Scored before = score_sim(measured, labels);

    DetailRules rules;
    rules.neighbours = int(env("LAB_NEIGHBOURS", rules.neighbours));
    rules.band = env("LAB_BAND", rules.band);
    rules.matched = int(env("LAB_MATCHED", rules.matched));
    rules.contrast = env("LAB_CONTRAST", rules.contrast);
    rules.margin = env("LAB_MARGIN", rules.margin);
    rules.drop = env("LAB_DROP", rules.drop);
    rules.spread = env("LAB_SPREAD", rules.spread);
    rules.alike = env("LAB_ALIKE", rules.alike);
    DetailCheck check(fitted, {}, fit.cut, [&](size_t k) { return points[k]; }, rules);
    SimTriangle tri = similarity_triangle(fitted, Centring::none);
    check.adjust(tri);
    const Eigen::Index n = tri.n();
    SimMatrix adj(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = i; j < n; ++j) adj(i, j) = adj(j, i) = tri(i, j);
    const Scored after = score_sim(adj, labels, check.cut(), rules);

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

int time_cmd(const fs::path& pts) {
    std::vector<ClipPoints> v;
    std::ifstream p(pts, std::ios::binary);
    while (p.peek() != EOF && v.size() < 60) {
        std::string name(get32(p), '\0');
        p.read(name.data(), std::streamsize(name.size()));
        std::string bytes(get32(p), '\0');
        p.read(bytes.data(), std::streamsize(bytes.size()));
        if (auto d = decode_points(bytes)) v.push_back(std::move(*d));
    }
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
    if ((a.size() == 3 || a.size() == 4) && a[0] == "eval") return eval_cmd(a[1], a[2], a.size() > 3 ? a[3] : "");
    if (a.size() == 2 && a[0] == "time") return time_cmd(a[1]);
    std::fprintf(stderr,
                 "usage: batch_lab clips CLIPS OUT.vec OUT.pts | eval OUT.vec LABELS.json [OUT.pts] | time OUT.pts\n");
    return 2;
}
