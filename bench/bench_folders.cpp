// Folders of every size a user brings, grouped as the application groups
// them (copies set aside, fit, check of detail, suggestion), scored against
// the labels of the shared corpora:
//  - small folders of clips of distinct shots (3-10 clips, one take each):
//    every pair put together is a false pair; how often no threshold is
//    suggested, and the lowest one suggested;
//  - small folders of 2-6 shots with 1-3 takes each: pairwise F1, mean and
//    worst;
//  - copies: a few takes of a corpus written again by ffmpeg in other
//    codecs, sizes, bit rates and turns of the display matrix, grouped with
//    the corpus: whether each copy is in its take's group, and whether the
//    other clips are grouped as without the copies.
// Prints figures; never fails on quality.
//   bench_folders [--draws N] [CORPUS...]
//     CORPUS: folders with clips/ and labels.json (default: train,
//             train-hard, dev and dev-hard of $OSTREL_CORPUS_DIR, the shared
//             corpus beside the source tree when the variable is not set);
//             the copies are made from the first one named dev, else the last
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/batch_grouping.hpp"
#include "core/discovery.hpp"
#include "core/fileio.hpp"
#include "core/fingerprint.hpp"
#include "core/process.hpp"
#include "tools/evaluate.hpp"

using namespace ostrel::core;
namespace fs = std::filesystem;

namespace {

struct Corpus {
    std::string name;
    BuildResult built;
    std::vector<std::string> labels;              // beside built.infos
    std::map<std::string, std::vector<size_t>> by_shot;
};

std::optional<Corpus> read_corpus(const fs::path& dir) {
    const auto text = read_file(dir / "labels.json");
    std::error_code ec;
    if (!text || !fs::is_directory(dir / "clips", ec)) return std::nullopt;
    const auto labels = nlohmann::json::parse(*text);
    Corpus c;
    c.name = dir.filename().string();
    c.built = build_fingerprints(list_videos(dir / "clips"));
    for (size_t i = 0; i < c.built.infos.size(); ++i) {
        c.labels.push_back(labels.value(c.built.infos[i].path.filename().string(), "?"));
        c.by_shot[c.labels.back()].push_back(i);
    }
    return c;
}

struct Folder {
    std::vector<VideoInfo> infos;
    std::vector<std::optional<ClipPoints>> points;
    std::vector<ClipSketch> sketches;
    std::vector<std::string> labels;
};

// `shots` shots of the corpus, each with up to `takes(rng)` of its takes.
template <class Takes>
Folder draw(const Corpus& c, int shots, Takes takes, std::mt19937& rng) {
    std::vector<std::string> names;
    for (const auto& [s, v] : c.by_shot) names.push_back(s);
    std::shuffle(names.begin(), names.end(), rng);
    Folder f;
    for (int k = 0; k < shots && k < int(names.size()); ++k) {
        std::vector<size_t> v = c.by_shot.at(names[size_t(k)]);
        std::shuffle(v.begin(), v.end(), rng);
        const int t = takes(rng);
        for (int i = 0; i < t && i < int(v.size()); ++i) {
            const size_t at = v[size_t(i)];
            f.infos.push_back(c.built.infos[at]);
            f.points.push_back(c.built.points[at]);
            f.sketches.push_back(c.built.sketches[at]);
            f.labels.push_back(names[size_t(k)]);
        }
    }
    return f;
}

// The groups of a folder as the application would make them.
Partition grouped(const Folder& f, std::optional<double>* suggested = nullptr) {
    if (f.infos.size() < 2) {
        Partition p;
        for (size_t i = 0; i < f.infos.size(); ++i) p.push_back({int(i)});
        return p;
    }
    const BatchGrouping g = group_batch(f.infos, f.points, f.sketches);
    if (suggested) *suggested = g.suggested;
    return cluster_by_threshold(g.history, g.suggested.value_or(0.5));
}

void small_folders(const std::vector<Corpus>& corpora, int draws) {
    std::mt19937 rng(1);
    long false_pairs = 0, folders_wrong = 0, none = 0;
    double lowest = 1e9;
    for (int d = 0; d < draws; ++d) {
        const Corpus& c = corpora[size_t(d) % corpora.size()];
        const Folder f = draw(c, 3 + int(rng() % 8), [](std::mt19937&) { return 1; }, rng);
        std::optional<double> s;
        long fp = 0;
        for (const auto& g : grouped(f, &s)) fp += long(g.size() * (g.size() - 1) / 2);
        false_pairs += fp;
        folders_wrong += fp > 0;
        if (s) lowest = std::min(lowest, *s);
        else ++none;
    }
    std::printf("distinct shots, %d folders of 3-10 clips: %ld false pairs (in %ld folders); no threshold suggested "
                "for %ld; lowest suggested %s\n",
                draws, false_pairs, folders_wrong, none, lowest < 1e9 ? std::to_string(lowest).c_str() : "-");
    double sum = 0, worst = 1;
    int scored = 0;
    for (int d = 0; d < draws; ++d) {
        const Corpus& c = corpora[size_t(d) % corpora.size()];
        const Folder f = draw(c, 2 + int(rng() % 5), [](std::mt19937& r) { return 1 + int(r() % 3); }, rng);
        if (std::set<std::string>(f.labels.begin(), f.labels.end()).size() == f.labels.size()) continue;
        const double f1 = ostrel::tools::score_grouping(grouped(f), f.labels).f1;
        sum += f1, worst = std::min(worst, f1), ++scored;
    }
    std::printf("2-6 shots of 1-3 takes, %d folders with a take twice: F1 mean %.4f, worst %.4f\n", scored,
                scored ? sum / scored : 0.0, worst);
}

// Copies of a few takes of `c` in `dir`, with the names of their takes.
std::vector<std::pair<fs::path, std::string>> make_copies(const Corpus& c, const fs::path& dir) {
    const std::vector<std::vector<std::string>> ways = {
        {"-c:v", "libx265", "-x265-params", "log-level=error"},
        {"-c:v", "libvpx-vp9", "-b:v", "300k", "-deadline", "realtime", "-cpu-used", "8"},
        {"-c:v", "libaom-av1", "-cpu-used", "8", "-crf", "40"},
        {"-c:v", "prores_ks"},
        {"-c:v", "mpeg2video", "-q:v", "8"},
        {"-vf", "scale=3840:-2", "-c:v", "libx264", "-preset", "ultrafast"},
        {"-vf", "scale=16:16", "-c:v", "libx264"},
        {"-c:v", "libx264", "-b:v", "60k"},
        {"-c", "copy", "-metadata:s:v:0", "rotate=90"},
        {"-vf", "transpose=1", "-c:v", "libx264"},
    };
    const std::vector<std::string> suffix = {".mkv", ".webm", ".mkv", ".mov", ".mpg", ".mp4", ".mp4", ".mp4", ".mp4", ".mp4"};
    std::vector<std::pair<fs::path, std::string>> out;
    for (size_t w = 0; w < ways.size(); ++w) {
        const VideoInfo& take = c.built.infos[(w * 7) % c.built.infos.size()];
        const fs::path dst = dir / ("copy" + std::to_string(w) + suffix[w]);
        std::vector<std::string> argv{_find_ffmpeg(), "-v", "error", "-y", "-i", take.path.string()};
        argv.insert(argv.end(), ways[w].begin(), ways[w].end());
        argv.push_back(dst.string());
        if (run_process(argv).exit_code != 0) {
            std::printf("could not make %s\n", dst.filename().c_str());
            continue;
        }
        out.emplace_back(dst, take.path.filename().string());
    }
    return out;
}

void copies(const Corpus& c) {
    std::string tmpl = (fs::temp_directory_path() / "bench_folders_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    const fs::path dir = tmpl;
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code e;
            fs::remove_all(p, e);
        }
    } cleanup{dir};
    const auto made = make_copies(c, dir);
    std::vector<fs::path> paths;
    for (const auto& [p, take] : made) paths.push_back(p);
    const BuildResult extra = build_fingerprints(paths);
    Folder without, with;
    for (size_t i = 0; i < c.built.infos.size(); ++i)
        for (Folder* f : {&without, &with}) {
            f->infos.push_back(c.built.infos[i]);
            f->points.push_back(c.built.points[i]);
            f->sketches.push_back(c.built.sketches[i]);
            f->labels.push_back(c.labels[i]);
        }
    std::map<std::string, std::string> take_of;
    for (const auto& [p, take] : made) take_of[p.filename().string()] = take;
    for (size_t i = 0; i < extra.infos.size(); ++i) {
        with.infos.push_back(extra.infos[i]);
        with.points.push_back(extra.points[i]);
        with.sketches.push_back(extra.sketches[i]);
        with.labels.push_back("copy");
    }
    const Partition p0 = grouped(without), p1 = grouped(with);
    // Which group each clip is in.
    std::map<std::string, size_t> group_of;
    for (size_t g = 0; g < p1.size(); ++g)
        for (int i : p1[g]) group_of[with.infos[size_t(i)].path.filename().string()] = g;
    int together = 0;
    for (size_t i = c.built.infos.size(); i < with.infos.size(); ++i) {
        const std::string name = with.infos[i].path.filename().string();
        const bool ok = group_of.at(name) == group_of.at(take_of.at(name));
        together += ok;
        if (!ok) std::printf("  %s is not with its take %s\n", name.c_str(), take_of.at(name).c_str());
    }
    // The other clips' groups, without the copies.
    auto without_copies = [&](const Partition& p) {
        std::set<std::set<std::string>> out;
        for (const auto& g : p) {
            std::set<std::string> names;
            for (int i : g)
                if (size_t(i) < c.built.infos.size()) names.insert(with.infos[size_t(i)].path.filename().string());
            if (!names.empty()) out.insert(names);
        }
        return out;
    };
    std::printf("copies of %zu takes of %s (%zu made): %d in their take's group; the other groups %s\n", made.size(),
                c.name.c_str(), extra.infos.size(), together,
                without_copies(p0) == without_copies(p1) ? "the same as without them" : "CHANGED by them");
}

}  // namespace

int main(int argc, char** argv) {
    int draws = 300;
    std::vector<fs::path> dirs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--draws" && i + 1 < argc) draws = std::atoi(argv[++i]);
        else dirs.emplace_back(a);
    }
    const char* env = std::getenv("OSTREL_CORPUS_DIR");
    const fs::path root = env ? fs::path(env) : fs::path(OSTREL_CORPUS_DIR);
    if (dirs.empty())
        for (const char* n : {"train", "train-hard", "dev", "dev-hard"}) dirs.push_back(root / n);
    std::vector<Corpus> corpora;
    for (const auto& d : dirs)
        if (auto c = read_corpus(d)) corpora.push_back(std::move(*c));
    if (corpora.empty()) {
        std::printf("no corpus found; nothing measured\n");
        return 0;
    }
    // Tuning material and held-out material apart.
    std::vector<Corpus> train, held;
    for (auto& c : corpora) (c.name.rfind("dev", 0) == 0 ? held : train).push_back(std::move(c));
    for (const auto* part : {&train, &held}) {
        if (part->empty()) continue;
        std::string names;
        for (const auto& c : *part) names += (names.empty() ? "" : ", ") + c.name;
        std::printf("== %s\n", names.c_str());
        small_folders(*part, draws);
    }
    copies(held.empty() ? train.back() : held.front());
    return 0;
}
