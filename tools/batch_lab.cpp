// Experiments with grouping whole batches from frame vectors kept on disk,
// so a change to the batch fitting or the similarity is scored in seconds.
// Not part of the application.
//   batch_lab frames FRAMES OUT.bin      per clip the default descriptor of
//                                        FRAMES/clip/frame_*.jpg, kept in OUT
//   batch_lab eval VECTORS.bin LABELS.json [SHOTS.json]
//                                        groups as the application does and
//                                        scores against the labels (labels
//                                        only score; they never reach the
//                                        fitting). LAB_ROUNDS, LAB_WW,
//                                        LAB_MARGIN change the fitting.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/batch_adapt.hpp"
#include "core/features/extractor.hpp"
#include "core/fileio.hpp"
#include "core/fingerprint.hpp"
#include "core/grouping.hpp"
#include "core/similarity.hpp"
#include "tools/evaluate.hpp"

namespace fs = std::filesystem;
using namespace ostrel::core;

namespace {

// One record of the vector file. The frame vectors of a clip must have the same length, since save
// stores a single length for them, and the name is the key under which the labels are looked up.
struct Clip {
    std::string name;
    std::vector<std::vector<float>> frames;
};

// The file holds the clip count, then per clip the name length, the name, the frame count, the
// vector length and the floats, all in the byte order of the machine. A clip "a.mp4" with 2 frames
// of 3 values takes 4 + 5 + 4 + 4 + 24 = 41 bytes. load reads the same fields in the same order,
// so both must change together.
void save(const std::vector<Clip>& clips, const fs::path& p) {
    std::ofstream o(p, std::ios::binary);
    const int n = int(clips.size());
    o.write(reinterpret_cast<const char*>(&n), 4);
    for (const auto& c : clips) {
        // The vector length comes from the first frame and is used for every frame of the clip. A
        // clip without frames stores 0.
        const int l = int(c.name.size()), r = int(c.frames.size()), d = r ? int(c.frames[0].size()) : 0;
        o.write(reinterpret_cast<const char*>(&l), 4);
        o.write(c.name.data(), l);
        o.write(reinterpret_cast<const char*>(&r), 4);
        o.write(reinterpret_cast<const char*>(&d), 4);
        for (const auto& f : c.frames) o.write(reinterpret_cast<const char*>(f.data()), long(d) * 4);
    }
}

std::vector<Clip> load(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    int n = 0;
    in.read(reinterpret_cast<char*>(&n), 4);
    // n stays 0 when the count cannot be read, so an empty file gives an empty list, and a
    // negative count does the same.
    std::vector<Clip> clips(size_t(std::max(n, 0)));
    for (auto& c : clips) {
        int l = 0, r = 0, d = 0;
        in.read(reinterpret_cast<char*>(&l), 4);
        c.name.resize(size_t(l));
        in.read(c.name.data(), l);
        in.read(reinterpret_cast<char*>(&r), 4);
        in.read(reinterpret_cast<char*>(&d), 4);
        c.frames.assign(size_t(r), std::vector<float>(size_t(d)));
        for (auto& f : c.frames) in.read(reinterpret_cast<char*>(f.data()), long(d) * 4);
    }
    return clips;
}

// A variable that is set but does not start with a number gives 0 and not the fallback, because
// atof returns 0 for it.
double env(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v ? std::atof(v) : fallback;
}

int frames_cmd(const fs::path& dir, const fs::path& out) {
    std::vector<fs::path> clip_dirs;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_directory() && e.path().extension() != ".tmp") clip_dirs.push_back(e.path());
    // directory_iterator gives its entries in no fixed order. Sorting here, and the frames of each
    // clip below, makes the output the same on every run.
    std::sort(clip_dirs.begin(), clip_dirs.end());
    const auto& ex = default_extractor();
    std::vector<Clip> clips;
    for (const auto& d : clip_dirs) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(d)) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        // The folder name gets ".mp4" added because eval_cmd and place_cmd look the clip up in the
        // labels by this name.
        Clip c{d.filename().string() + ".mp4", {}};
        for (const auto& f : files) c.frames.push_back(ex.describe(f));
        clips.push_back(std::move(c));
    }
    save(clips, out);
    std::printf("%zu clips\n", clips.size());
    return 0;
}

int eval_cmd(const fs::path& vectors, const fs::path& labels_path, const fs::path& shots_path) {
    const auto clips = load(vectors);
    const auto labels_json = nlohmann::json::parse(*read_file(labels_path));
    nlohmann::json shots;
    if (!shots_path.empty())
        if (auto t = read_file(shots_path)) shots = nlohmann::json::parse(*t);
    // Without a shots file the JSON value is null, for which contains gives false. The map then
    // stays empty and the details print an empty place for each shot.
    std::map<std::string, std::string> where;
    if (shots.contains("shots"))
        for (const auto& s : shots["shots"])
            where[s["shot_id"].get<std::string>()] = s["photo"].get<std::string>() + " " + s["region"].dump();

    std::vector<VideoInfo> infos;
    std::vector<std::string> labels;
    for (const auto& c : clips) {
        infos.push_back({c.name, condense_frames(c.frames), int(c.frames.size())});
        // Clips that the labels do not name all get "?", so they are scored as if they were one
        // shot.
        labels.push_back(labels_json.value(c.name, "?"));
    }
    AdaptOptions o;
    // The defaults of AdaptOptions serve as fallbacks, so an unset variable changes nothing. The
    // rounds pass through a double and are cut to a whole number: 2.7 becomes 2.
    o.rounds = int(env("LAB_ROUNDS", o.rounds));
    o.within_weight = env("LAB_WW", o.within_weight);
    o.lone_margin = env("LAB_MARGIN", o.lone_margin);
    const SimMatrix sim = similarity_matrix(adapt_to_batch(infos, default_scatter_model(), o), Centring::none);
    const MergeHistory h = _agglomerate(sim);
    const auto s = suggest_threshold(h);
    // When the merge history yields no suggestion the cut is made at 0.5.
    const double t = s.value_or(0.5);
    const Partition p = cluster_by_threshold(h, t);
    const auto sc = ostrel::tools::score_grouping(p, labels);
    // The best score over all steps of the history shows what a perfect choice of threshold would
    // reach. It uses the labels and so is only a yardstick for the suggested cut. Among equal
    // scores the earliest step is kept, and step 0, before any merge, is reported as 1.0.
    double best = 0, best_t = 0;
    for (int step = 0; step < h.steps(); ++step) {
        const double f = ostrel::tools::score_grouping(h.partition(step), labels).f1;
        if (f > best) best = f, best_t = step ? h.value(step) : 1.0;
    }
    std::printf("F1 %.4f ARI %.4f P %.4f R %.4f best-cut %.4f (t %.3f) threshold %.3f groups %zu\n", sc.f1, sc.ari,
                sc.precision, sc.recall, best, best_t, t, p.size());
    if (env("LAB_VERBOSE", 0) > 0) {
        for (const auto& g : p) {
            std::map<std::string, int> count;
            for (int i : g) ++count[labels[size_t(i)]];
            if (count.size() < 2) continue;
            std::printf("mixed:");
            for (const auto& [l, k] : count) std::printf(" %s x%d (%s)", l.c_str(), k, where[l].c_str());
            std::printf("\n");
        }
        // Shots split over several groups.
        std::map<std::string, std::set<size_t>> parts;
        for (size_t gi = 0; gi < p.size(); ++gi)
            for (int i : p[gi]) parts[labels[size_t(i)]].insert(gi);
        for (const auto& [l, gs] : parts)
            if (gs.size() > 1) std::printf("split: %s in %zu groups (%s)\n", l.c_str(), gs.size(), where[l].c_str());
    }
    return 0;
}

// Scan placement as the application does it: the board (about 80 % of the
// clips, whole shots among the rest) fitted and grouped at its suggestion,
// then each new clip joins the group most alike on average when that reaches
// the threshold (LAB_MIN=1: the group whose least alike clip is most alike).
int place_cmd(const fs::path& vectors, const fs::path& labels_path, unsigned seed) {
    const auto clips = load(vectors);
    const auto labels_json = nlohmann::json::parse(*read_file(labels_path));
    // Clip indices per shot. The map is sorted by name, so the list of shots is in a fixed order
    // before the seeded shuffle.
    std::map<std::string, std::vector<size_t>> by_shot;
    for (size_t i = 0; i < clips.size(); ++i) by_shot[labels_json.value(clips[i].name, "?")].push_back(i);
    std::vector<std::string> shots;
    for (const auto& [s, v] : by_shot) shots.push_back(s);
    std::mt19937 gen(seed);
    std::shuffle(shots.begin(), shots.end(), gen);
    // A fifth of the clips, rounded: 103 clips give 20.6 + 0.5, so 21. About a third of these,
    // here 7, come from shots that the board lacks altogether.
    const size_t want = size_t(double(clips.size()) * 0.2 + 0.5);
    std::set<size_t> fresh;
    std::set<std::string> absent;
    size_t k = 0;
    // Whole shots are taken until the third is reached, so the last one may overshoot it. With
    // shots of 5 clips and a goal of 7, two shots and 10 clips leave the board.
    for (; k < shots.size() && fresh.size() < want / 3; ++k) {
        absent.insert(shots[k]);
        for (size_t i : by_shot[shots[k]]) fresh.insert(i);
    }
    std::vector<size_t> takes;
    // After the shuffle the first clip of each remaining shot is held back, so every shot that is
    // not absent keeps at least one clip on the board to be placed with.
    for (size_t i = k; i < shots.size(); ++i) {
        auto v = by_shot[shots[i]];
        std::shuffle(v.begin(), v.end(), gen);
        takes.insert(takes.end(), v.begin() + 1, v.end());
    }
    std::shuffle(takes.begin(), takes.end(), gen);
    for (size_t i = 0; i < takes.size() && fresh.size() < want; ++i) fresh.insert(takes[i]);

    std::vector<VideoInfo> board, added;
    std::vector<std::string> board_labels, added_labels;
    for (size_t i = 0; i < clips.size(); ++i) {
        VideoInfo info{clips[i].name, condense_frames(clips[i].frames), int(clips[i].frames.size())};
        const std::string l = labels_json.value(clips[i].name, "?");
        if (fresh.count(i)) added.push_back(std::move(info)), added_labels.push_back(l);
        else board.push_back(std::move(info)), board_labels.push_back(l);
    }
    // The fit sees the board alone. The new clips are only mapped through it later, so they cannot
    // influence the groups or the threshold.
    const BatchFit fit = fit_fingerprints(board);
    std::vector<VideoInfo> all = apply_fit(board, fit);
    const MergeHistory h = _agglomerate(similarity_matrix(all, Centring::none));
    const double t = suggest_threshold(h).value_or(0.5);
    Partition groups = cluster_by_threshold(h, t);
    const auto bs = ostrel::tools::score_grouping(groups, board_labels);
    // The home of a shot is the board group with most of its clips: with 1 clip in group 0 and 3
    // in group 2 it is group 2. On a tie the lower group number wins, since max_element returns
    // the first maximum.
    std::map<std::string, size_t> home;
    {
        std::map<std::string, std::map<size_t, int>> c;
        for (size_t g = 0; g < groups.size(); ++g)
            for (int i : groups[g]) ++c[board_labels[size_t(i)]][g];
        for (const auto& [l, m] : c)
            home[l] = std::max_element(m.begin(), m.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    }
    // Kept before the loop below adds groups. An index from this value on means a group that was
    // founded by a new clip.
    const size_t board_groups = groups.size();
    // LAB_OLD=1: the new clips measured with a fit over the board and them.
    if (env("LAB_OLD", 0) > 0) {
        // The board comes first in the joined list, so the indices held in groups still point to
        // the same clips in the new matrix.
        std::vector<VideoInfo> both = board;
        both.insert(both.end(), added.begin(), added.end());
        all = adapt_to_batch(both, default_scatter_model());
    } else {
        for (auto& a : apply_fit(added, fit)) all.push_back(std::move(a));
    }
    const bool mean_rule = env("LAB_MIN", 0) <= 0;
    int right = 0, absent_joined = 0, wrong = 0, alone = 0;
    for (size_t a = 0; a < added.size(); ++a) {
        // In the joined list the new clips follow the board in the order of added.
        const size_t me = board.size() + a;
        const auto row = similarity_row(all, me, Centring::none);
        double best = -2;
        std::optional<size_t> choice;
        for (size_t g = 0; g < groups.size(); ++g) {
            // Similarities of 0.9 and 0.3 give a mean of 0.6 and a minimum of 0.3. With a
            // threshold of 0.5 the clip would join by the mean rule and stay out by the other.
            double low = 2, sum = 0;
            for (int i : groups[g]) low = std::min(low, row[size_t(i)]), sum += row[size_t(i)];
            const double score = mean_rule ? sum / double(groups[g].size()) : low;
            if (score > best) best = score, choice = g;
        }
        if (!(choice && best >= t)) choice.reset();
        const std::string& l = added_labels[a];
        const bool joined_board = choice && *choice < board_groups;
        // A clip of an absent shot counts as right as long as it joins no board group, even when
        // it joins a group founded by another new clip.
        if (absent.count(l)) {
            if (joined_board) ++absent_joined;
            else ++right;
        } else if (!joined_board) {
            ++alone;
        } else if (*choice == home[l]) {
            ++right;
        } else {
            ++wrong;
        }
        // The clip enters its group at once, so later clips are compared with it too and the order
        // of the new clips can change the result.
        if (choice) groups[*choice].push_back(int(me));
        else groups.push_back({int(me)});
    }
    std::printf("board F1 %.4f (%zu groups at %.3f); placed right %.4f (%d of %zu); absent joined %d, wrong group "
                "%d, alone %d\n",
                bs.f1, board_groups, t, double(right) / double(added.size()), right, added.size(), absent_joined, wrong,
                alone);
    return 0;
}

}  // namespace

// Each command returns its own status. An unknown command or too few arguments print the usage and
// give 2. The seed of place is 1 unless given.
int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 3 && a[0] == "frames") return frames_cmd(a[1], a[2]);
    if (a.size() >= 3 && a[0] == "place") return place_cmd(a[1], a[2], a.size() > 3 ? unsigned(std::stoi(a[3])) : 1u);
    if (a.size() >= 3 && a[0] == "eval") return eval_cmd(a[1], a[2], a.size() > 3 ? fs::path(a[3]) : fs::path());
    std::fprintf(stderr, "usage: batch_lab frames FRAMES OUT.bin | eval VECTORS.bin LABELS.json [SHOTS.json]\n");
    return 2;
}
