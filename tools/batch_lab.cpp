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


// Constants other than the built-in ones (LAB_CONST=DIR, the files
// learn_descriptor writes): raw frame vectors are projected with them and
// batches fitted with their model.
struct LabConstants {
    std::optional<ostrel::core::features::DsiftVladExtractor> ex;
    std::optional<ScatterModel> model;
};
const LabConstants& lab_constants() {
    static const LabConstants c = [] {
        LabConstants out;
        const char* dir = std::getenv("LAB_CONST");
        if (!dir) return out;
        auto npy = [&](const char* name) {
            const fs::path p = fs::path(dir) / name;
            const auto b = read_file(p);
            if (!b) throw std::runtime_error("cannot read " + p.string());
            return ostrel::core::features::parse_npy({reinterpret_cast<const std::uint8_t*>(b->data()), b->size()}, p.string());
        };
        ostrel::core::features::DescriptorConstants k;
        k.codebook = npy("codebook.npy");
        k.mean = npy("mean.npy");
        k.projection = npy("projection.npy");
        out.ex.emplace(std::move(k), "lab");
        out.model = scatter_model(npy("total.npy"), npy("within.npy"), npy("counts.npy"));
        return out;
    }();
    return c;
}
const ScatterModel& lab_model() {
    const auto& c = lab_constants();
    return c.model ? *c.model : default_scatter_model();
}
BatchFit lab_fit(std::span<const VideoInfo> infos, const std::vector<std::optional<ClipPoints>>* points = nullptr) {
    AdaptOptions o;
    o.within_weight = env("LAB_WW", o.within_weight);
    o.total_weight = env("LAB_TW", o.total_weight);
    o.rounds = int(env("LAB_ROUNDS", o.rounds));
    o.lone_margin = env("LAB_LONE", o.lone_margin);
    o.cut_lo = env("LAB_SLO", o.cut_lo);
    o.cut_hi = env("LAB_SHI", o.cut_hi);
    o.verified = int(env("LAB_VERIFY", o.verified));
    MatchesOf matches;
    if (points)
        matches = [points](size_t i, size_t j) {
            const auto& a = (*points)[i];
            const auto& b = (*points)[j];
            return a && b ? detail_score(*a, *b, int(env("LAB_VERIFY", 16))) : -1;
        };
    BatchFit fit = fit_batch(infos, lab_model(), o, matches);
    return fit;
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
        if (const auto& k = lab_constants(); k.ex && int(d) == k.ex->raw_dim()) {
            for (auto& f : c.frames) f = k.ex->project(Eigen::Map<const Eigen::RowVectorXf>(f.data(), long(f.size())));
        }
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


DetailRules lab_rules() {
    DetailRules rules;
    rules.neighbours = int(env("LAB_NEIGHBOURS", rules.neighbours));
    rules.band = env("LAB_BAND", rules.band);
    rules.matched = int(env("LAB_MATCHED", rules.matched));
    rules.contrast = env("LAB_CONTRAST", rules.contrast);
    rules.margin = env("LAB_MARGIN", rules.margin);
    rules.drop = env("LAB_DROP", rules.drop);
    rules.spread = env("LAB_SPREAD", rules.spread);
    rules.alike = env("LAB_ALIKE", rules.alike);
    return rules;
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
    if (false) {
    rules.neighbours = int(env("LAB_NEIGHBOURS", rules.neighbours));
    rules.band = env("LAB_BAND", rules.band);
    rules.matched = int(env("LAB_MATCHED", rules.matched));
    rules.contrast = env("LAB_CONTRAST", rules.contrast);
    rules.margin = env("LAB_MARGIN", rules.margin);
    rules.drop = env("LAB_DROP", rules.drop);
    rules.spread = env("LAB_SPREAD", rules.spread);
    rules.alike = env("LAB_ALIKE", rules.alike);
    }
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


// The application's grouping of `infos` (fit, similarity, check of detail,
// suggestion): the groups and the suggestion.
FILE* pair_dump = nullptr;  // LAB_PAIRDUMP: every folder's pairs
const std::vector<std::string>* dump_labels = nullptr;
struct Grouped {
    Partition parts;
    std::optional<double> suggested;
};
Grouped group_like_app(const std::vector<VideoInfo>& infos, const std::vector<std::optional<ClipPoints>>& points) {
    if (infos.size() < 2) {
        Partition p;
        for (size_t i = 0; i < infos.size(); ++i) p.push_back({int(i)});
        return {p, std::nullopt};
    }
    const BatchFit fit = lab_fit(infos, &points);
    const CheckedSimilarity checked = checked_similarity(infos, fit, points, lab_rules());
    const MergeHistory h = _agglomerate(checked.sim);
    const auto s = checked_suggestion(h, checked.cut, lab_rules());
    if (pair_dump) {
        const SimMatrix measured = similarity_matrix(apply_fit(infos, fit), Centring::none);
        std::fprintf(pair_dump, "F %zu %g %g\n", infos.size(), s.value_or(std::nan("")), fit.cut.value_or(std::nan("")));
        for (size_t i = 0; i < infos.size(); ++i)
            std::fprintf(pair_dump, "N %s %s\n", infos[i].path.c_str(), dump_labels ? (*dump_labels)[i].c_str() : "?");
        for (size_t i = 0; i < infos.size(); ++i)
            for (size_t j = i + 1; j < infos.size(); ++j)
                std::fprintf(pair_dump, "%zu %zu %d %g %g\n", i, j, int(dump_labels && (*dump_labels)[i] == (*dump_labels)[j]),
                             measured(Eigen::Index(i), Eigen::Index(j)), checked.sim(Eigen::Index(i), Eigen::Index(j)));
    }
    return {cluster_by_threshold(h, s.value_or(1.0)), s};
}

struct Corpus {
    std::vector<Clip> clips;
    std::vector<std::string> labels;
    std::map<std::string, std::vector<size_t>> by_shot;
};

// Small folders drawn from the corpora: clips of distinct shots (one take
// each; every pair put together is a false pair), and folders of a few
// shots with a few takes each (pairwise F1).
int small_cmd(int draws, const std::vector<std::string>& args) {
    std::vector<Corpus> corpora;
    for (size_t a = 0; a + 2 < args.size(); a += 3) {
        Corpus c;
        c.clips = load(args[a], args[a + 2]);
        const auto lj = nlohmann::json::parse(*read_file(args[a + 1]));
        for (size_t i = 0; i < c.clips.size(); ++i) {
            c.labels.push_back(lj.value(c.clips[i].name, "?"));
            c.by_shot[c.labels.back()].push_back(i);
        }
        corpora.push_back(std::move(c));
    }
    std::mt19937 rng(unsigned(env("LAB_SEED", 1)));
    if (const char* p = std::getenv("LAB_PAIRDUMP")) pair_dump = std::fopen(p, "w");
    const bool verbose = env("LAB_ERR", 0) > 0;
    auto folder = [&](const Corpus& c, const std::vector<std::pair<std::string, int>>& shots, std::vector<VideoInfo>& infos,
                      std::vector<std::optional<ClipPoints>>& pts, std::vector<std::string>& labels) {
        for (const auto& [shot, takes] : shots) {
            std::vector<size_t> v = c.by_shot.at(shot);
            std::shuffle(v.begin(), v.end(), rng);
            for (int t = 0; t < takes && t < int(v.size()); ++t) {
                const Clip& clip = c.clips[v[size_t(t)]];
                infos.push_back({clip.name, condense_frames(clip.frames), int(clip.frames.size())});
                pts.push_back(clip.points);
                labels.push_back(shot);
            }
        }
    };
    // Distinct shots.
    long false_pairs = 0, folders_wrong = 0, none = 0;
    double lowest = 1e9;
    for (int d = 0; d < draws; ++d) {
        const Corpus& c = corpora[size_t(rng() % corpora.size())];
        std::vector<std::string> names;
        for (const auto& [s, v] : c.by_shot) names.push_back(s);
        std::shuffle(names.begin(), names.end(), rng);
        const int n = 3 + int(rng() % 8);
        std::vector<std::pair<std::string, int>> shots;
        for (int k = 0; k < n && k < int(names.size()); ++k) shots.push_back({names[size_t(k)], 1});
        std::vector<VideoInfo> infos;
        std::vector<std::optional<ClipPoints>> pts;
        std::vector<std::string> labels;
        folder(c, shots, infos, pts, labels);
        dump_labels = &labels;
        const Grouped g = group_like_app(infos, pts);
        long fp = 0;
        for (const auto& grp : g.parts) fp += long(grp.size() * (grp.size() - 1) / 2);
        false_pairs += fp;
        folders_wrong += fp > 0;
        if (g.suggested) lowest = std::min(lowest, *g.suggested);
        else ++none;
        if (verbose && fp > 0) {
            std::printf("distinct folder of %zu: %ld false pairs, suggestion %s:", infos.size(), fp,
                        g.suggested ? std::to_string(*g.suggested).c_str() : "none");
            for (const auto& grp : g.parts)
                if (grp.size() > 1) {
                    std::printf(" [");
                    for (int i : grp) std::printf(" %s", infos[size_t(i)].path.c_str());
                    std::printf(" ]");
                }
            std::printf("\n");
        }
    }
    std::printf("distinct shots: %d folders of 3-10 clips: %ld false pairs in %ld folders; lowest suggestion %.3f; "
                "%ld without a suggestion\n",
                draws, false_pairs, folders_wrong, lowest, none);
    // A few shots with a few takes.
    double sum = 0, worst = 1;
    int scored = 0;
    lowest = 1e9;
    for (int d = 0; d < draws; ++d) {
        const Corpus& c = corpora[size_t(rng() % corpora.size())];
        std::vector<std::string> names;
        for (const auto& [s, v] : c.by_shot) names.push_back(s);
        std::shuffle(names.begin(), names.end(), rng);
        const int n = 2 + int(rng() % 5);
        std::vector<std::pair<std::string, int>> shots;
        for (int k = 0; k < n && k < int(names.size()); ++k) shots.push_back({names[size_t(k)], 1 + int(rng() % 3)});
        std::vector<VideoInfo> infos;
        std::vector<std::optional<ClipPoints>> pts;
        std::vector<std::string> labels;
        folder(c, shots, infos, pts, labels);
        std::set<std::string> distinct(labels.begin(), labels.end());
        if (distinct.size() == labels.size()) continue;  // no take twice: no pair to find
        dump_labels = &labels;
        const Grouped g = group_like_app(infos, pts);
        const double f1 = ostrel::tools::score_grouping(g.parts, labels).f1;
        if (g.suggested) lowest = std::min(lowest, *g.suggested);
        sum += f1, worst = std::min(worst, f1), ++scored;
        if (verbose && f1 < 0.9) {
            std::printf("mixed folder of %zu clips, %zu shots: F1 %.3f, suggestion %s\n", infos.size(), distinct.size(), f1,
                        g.suggested ? std::to_string(*g.suggested).c_str() : "none");
        }
    }
    if (pair_dump) std::fclose(pair_dump);
    std::printf("few shots, few takes: %d folders: F1 mean %.4f, worst %.4f; lowest suggestion %.3f\n", scored,
                scored ? sum / scored : 0.0, worst, lowest);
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
