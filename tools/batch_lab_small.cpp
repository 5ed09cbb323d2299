// Small folders drawn from the corpora, grouped as the application groups
// them: how many false pairs folders of distinct shots get, and how well
// folders of a few shots with a few takes each are grouped.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/fileio.hpp"
#include "core/fingerprint.hpp"
#include "core/grouping.hpp"
#include "tools/batch_lab_store.hpp"
#include "tools/evaluate.hpp"

namespace ostrel::batch_lab {

using namespace ostrel::core;

namespace {

// The application's grouping of `infos` (fit, similarity, check of detail,
// suggestion): the groups and the suggestion.
FILE* pair_dump = nullptr;  // LAB_PAIRDUMP: every folder's pairs
// Points at the label list of the folder being grouped. That list is local to one pass of the
// drawing loops, so both loops set the pointer again before they call group_like_app, which reads
// it for the dump.
const std::vector<std::string>* dump_labels = nullptr;
// With no suggestion, the groups come from the fallback threshold, or from the shortcut for fewer
// than two clips.
struct Grouped {
    Partition parts;
    std::optional<double> suggested;
};
Grouped group_like_app(const std::vector<VideoInfo>& infos, const std::vector<std::optional<ClipPoints>>& points) {
    // One clip has no pair to fit or compare, so it becomes its own group; an empty folder gives
    // an empty partition.
    if (infos.size() < 2) {
        Partition p;
        for (size_t i = 0; i < infos.size(); ++i) p.push_back({int(i)});
        return {p, std::nullopt};
    }
    // The fit sees just the clips of this folder, so the cut differs from one draw to the next.
    const BatchFit fit = lab_fit(infos, &points);
    const CheckedSimilarity checked = checked_similarity(infos, fit, points, lab_rules());
    const MergeHistory h = _agglomerate(checked.sim);
    // The suggestion takes the cut that came out of the check, not fit.cut, and must get the same
    // rules as the check above.
    const auto s = checked_suggestion(h, checked.cut, lab_rules());
    if (pair_dump) {
        // Worked out again for the dump alone: the similarity before the check of detail, to stand
        // beside the checked one.
        const SimMatrix measured = similarity_matrix(apply_fit(infos, fit), Centring::none);
        // A folder's record is this F line (clips, suggestion, cut, with nan for a missing value),
        // one N line per clip, then a line per pair with i < j: both indexes, 1 for the same
        // label, measured and checked similarity. Four clips give six pair lines.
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

// labels runs parallel to clips, and by_shot holds indexes into both. The map keeps the shots
// sorted, so shuffles start from the same order on every run.
struct Corpus {
    std::vector<Clip> clips;
    std::vector<std::string> labels;
    std::map<std::string, std::vector<size_t>> by_shot;
};

}  // namespace

// Small folders drawn from the corpora: clips of distinct shots (one take
// each; every pair put together is a false pair), and folders of a few
// shots with a few takes each (pairwise F1).
int small_cmd(int draws, const std::vector<std::string>& args) {
    std::vector<Corpus> corpora;
    // Arguments come in threes: vectors, labels, points. An incomplete last group is ignored. main
    // asks for at least three of them, so there is a corpus to draw from.
    for (size_t a = 0; a + 2 < args.size(); a += 3) {
        Corpus c;
        c.clips = load(args[a], args[a + 2]);
        const auto lj = nlohmann::json::parse(*read_file(args[a + 1]));
        for (size_t i = 0; i < c.clips.size(); ++i) {
            // Clips missing from the labels all share the label "?" and so count as takes of one
            // shot.
            c.labels.push_back(lj.value(c.clips[i].name, "?"));
            c.by_shot[c.labels.back()].push_back(i);
        }
        corpora.push_back(std::move(c));
    }
    // Both experiments draw from this one generator, so changing the number of draws also changes
    // the folders of the second one.
    std::mt19937 rng(unsigned(env("LAB_SEED", 1)));
    if (const char* p = std::getenv("LAB_PAIRDUMP")) pair_dump = std::fopen(p, "w");
    const bool verbose = env("LAB_ERR", 0) > 0;
    // Appends to three lists that must stay in step. It shuffles a copy of the shot's indexes, so
    // no take is drawn twice and the corpus stays as it was; a shot with two takes asked for three
    // gives two.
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
        // Gives 3 to 10 shots, or fewer when the corpus has fewer.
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
        // A group of k clips holds k(k-1)/2 pairs, all false here since no shot repeats: a group
        // of three adds 3, a clip alone adds 0.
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
    // Started afresh, so the second report gives the lowest suggestion of its own folders.
    lowest = 1e9;
    for (int d = 0; d < draws; ++d) {
        const Corpus& c = corpora[size_t(rng() % corpora.size())];
        std::vector<std::string> names;
        for (const auto& [s, v] : c.by_shot) names.push_back(s);
        std::shuffle(names.begin(), names.end(), rng);
        // Gives 2 to 6 shots, with 1 to 3 takes asked of each below.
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
        // Skipped draws never get here, so the mean is over scored, which can be smaller than
        // draws.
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

}  // namespace ostrel::batch_lab
