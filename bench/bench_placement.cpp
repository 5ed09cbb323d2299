// Placing scanned clips, end to end through the Backend: a labelled corpus
// (a folder with clips/ and labels.json) is split into a board and new
// clips. The board's clips are analysed as a project; then the new clips
// (about a fifth of all, among them every take of a few shots the board does
// not have) appear in the source folder and are scanned at the threshold the
// analysis suggested. Prints the share of new clips placed right: into the
// group holding most of its shot's board clips, or, for a shot the board
// does not have, into no group of the board. Labels only choose the split
// and score; the application never sees them. Never fails on quality.
//   bench_placement [CORPUS ...] [--seed S | --seeds N] [--share F]
//     CORPUS: default $OSTREL_CORPUS_DIR/dev-batch and .../dev
//     --seeds N: splits 1..N, each printed, then the mean and the worst
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/discovery.hpp"
#include "core/fileio.hpp"
#include "tools/evaluate.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/shell/operations.hpp"

using namespace ostrel;
namespace fs = std::filesystem;

namespace {

struct Split {
    std::vector<fs::path> board, fresh;
    std::set<std::string> absent;  // shots with no clip on the board
};

// About `share` of the clips become new: every take of a few whole shots
// (a third of the new clips), the rest single takes of shots that keep at
// least one take on the board.
Split split_corpus(const std::vector<fs::path>& clips, const std::map<std::string, std::string>& label,
                   double share, unsigned seed) {
    std::map<std::string, std::vector<fs::path>> by_shot;
    for (const auto& c : clips) by_shot[label.at(c.filename().string())].push_back(c);
    std::vector<std::string> shots;
    for (const auto& [s, v] : by_shot) shots.push_back(s);
    std::mt19937 gen(seed);
    std::shuffle(shots.begin(), shots.end(), gen);
    const size_t want = size_t(double(clips.size()) * share + 0.5);
    Split sp;
    std::set<fs::path> fresh;
    size_t k = 0;
    for (; k < shots.size() && fresh.size() < want / 3; ++k) {
        sp.absent.insert(shots[k]);
        for (const auto& c : by_shot[shots[k]]) fresh.insert(c);
    }
    std::vector<fs::path> takes;
    for (size_t i = k; i < shots.size(); ++i) {
        auto v = by_shot[shots[i]];
        std::shuffle(v.begin(), v.end(), gen);
        takes.insert(takes.end(), v.begin() + 1, v.end());  // the first stays on the board
    }
    std::shuffle(takes.begin(), takes.end(), gen);
    for (size_t i = 0; i < takes.size() && fresh.size() < want; ++i) fresh.insert(takes[i]);
    for (const auto& c : clips) (fresh.count(c) ? sp.fresh : sp.board).push_back(c);
    return sp;
}

struct Placed {
    int right = 0, total = 0, absent_joined = 0;
};

std::optional<Placed> run(const fs::path& corpus, double share, unsigned seed) {
    const auto text = core::read_file(corpus / "labels.json");
    std::error_code ec;
    if (!text || !fs::is_directory(corpus / "clips", ec)) {
        std::printf("no corpus at %s; nothing measured\n", corpus.c_str());
        return std::nullopt;
    }
    std::map<std::string, std::string> label;
    const auto labels = nlohmann::json::parse(*text);
    for (const auto& [k, v] : labels.items()) label[k] = v.get<std::string>();
    std::vector<fs::path> clips;
    for (const auto& c : core::list_videos(corpus / "clips"))
        if (label.count(c.filename().string())) clips.push_back(c);
    const Split sp = split_corpus(clips, label, share, seed);

    const fs::path root = fs::temp_directory_path() / ("ostrel-bench-placement-" + std::to_string(::getpid()));
    fs::create_directories(root / "web");
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "src");
    core::write_file_atomic(root / "web" / "index.html", "<!doctype html>");
    for (const auto& c : sp.board) fs::create_symlink(fs::absolute(c), root / "src" / c.filename());

    BackendOptions opts;
    opts.app_support = root / "app";
    opts.web_dir = root / "web";
    opts.temp_dir = root / "tmp";
    auto b = std::make_unique<Backend>(opts);
    if (const char* dump = std::getenv("OSTREL_PLACEMENT_BOARD")) {
        std::ofstream out(std::string(dump) + "-" + corpus.filename().string() + ".txt");
        for (const auto& c : sp.board) out << c.filename().string() << "\n";
    }
    const json created = call_operation(*b, "create_project", json::array({(root / "src").string(), "bench"}));
    if (!created.contains("id")) {
        std::printf("cannot create a project: %s\n", created.dump().c_str());
        return std::nullopt;
    }
    call_operation(*b, "open_project", json::array({created["id"]}));

    const auto t0 = std::chrono::steady_clock::now();
    const json analysed = call_operation(*b, "analyze", json::array());
    const double t_analyse = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (analysed.contains("error")) {
        std::printf("analysis failed: %s\n", analysed["error"].dump().c_str());
        return std::nullopt;
    }
    const double threshold = analysed.value("threshold", 0.5);
    // The board's groups, as clip names.
    std::map<std::string, size_t> board_group;
    std::vector<std::vector<std::string>> board_groups;
    for (const auto& g : b->groups) {
        board_groups.push_back({});
        for (const auto& o : g["origs"]) {
            board_group[o.get<std::string>()] = board_groups.size() - 1;
            board_groups.back().push_back(o.get<std::string>());
        }
    }

    for (const auto& c : sp.fresh) fs::create_symlink(fs::absolute(c), root / "src" / c.filename());
    const auto t1 = std::chrono::steady_clock::now();
    const json scanned = call_operation(*b, "scan", json::array({threshold}));
    const double t_scan = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    if (scanned.contains("error")) {
        std::printf("scan failed: %s\n", scanned["error"].dump().c_str());
        return std::nullopt;
    }

    // Where each shot's board clips mostly are.
    std::map<std::string, std::map<size_t, int>> shot_groups;
    for (const auto& [orig, g] : board_group) ++shot_groups[label[orig]][g];
    std::map<std::string, size_t> home;
    for (const auto& [shot, m] : shot_groups)
        home[shot] = std::max_element(m.begin(), m.end(), [](auto& a, auto& c) { return a.second < c.second; })->first;

    int right = 0, absent_joined = 0, absent_n = 0, wrong_group = 0, left_alone = 0, present_n = 0;
    for (const auto& g : b->groups) {
        // The board group this group was (by its board clips), if any.
        std::optional<size_t> was;
        for (const auto& o : g["origs"])
            if (auto it = board_group.find(o.get<std::string>()); it != board_group.end()) was = it->second;
        for (const auto& o : g["origs"]) {
            const std::string name = o.get<std::string>();
            if (board_group.count(name)) continue;
            const std::string& shot = label[name];
            if (sp.absent.count(shot)) {
                ++absent_n;
                if (was) ++absent_joined;
                else ++right;
                if (was && std::getenv("OSTREL_PLACEMENT_VERBOSE")) {
                    std::vector<std::string> list;
                    for (const auto& x : g["origs"]) list.push_back(x.get<std::string>());
                    if (const auto sim = b->_sim(list)) {
                        std::printf("    %s (%s, absent) joined", name.c_str(), shot.c_str());
                        const auto me = std::find(list.begin(), list.end(), name) - list.begin();
                        for (size_t k = 0; k < list.size(); ++k)
                            if (Eigen::Index(k) != me)
                                std::printf(" %s(%s) %.3f", list[k].c_str(), label[list[k]].c_str(), (*sim)(me, Eigen::Index(k)));
                        std::printf("\n");
                    }
                }
            } else {
                ++present_n;
                if (!was) ++left_alone;
                else if (*was == home[shot]) ++right;
                else ++wrong_group;
                if ((!was || *was != home[shot]) && std::getenv("OSTREL_PLACEMENT_VERBOSE")) {
                    // Its similarities to the clips of its shot's group, as the views show them.
                    std::vector<std::string> list = board_groups[home[shot]];
                    list.push_back(name);
                    if (const auto sim = b->_sim(list)) {
                        std::printf("    %s (%s) to its shot's group [", name.c_str(), shot.c_str());
                        for (size_t k = 0; k + 1 < list.size(); ++k) std::printf(" %s(%s)", list[k].c_str(), label[list[k]].c_str());
                        std::printf(" ]:");
                        double sum = 0;
                        for (size_t k = 0; k + 1 < list.size(); ++k) {
                            const double v = (*sim)(Eigen::Index(list.size() - 1), Eigen::Index(k));
                            sum += v;
                            std::printf(" %.3f", v);
                        }
                        std::printf(" mean %.3f\n", sum / double(list.size() - 1));
                    }
                }
            }
        }
    }
    const int total = absent_n + present_n;
    // Pairwise F1 of the board alone, and of the whole board after the scan.
    auto f1 = [&](const json& groups) {
        std::vector<std::vector<int>> parts;
        std::vector<std::string> names;
        for (const auto& g : groups) {
            parts.push_back({});
            for (const auto& o : g["origs"]) {
                parts.back().push_back(int(names.size()));
                names.push_back(label[o.get<std::string>()]);
            }
        }
        return tools::score_grouping(parts, names).f1;
    };
    json before = json::array();
    for (const auto& g : board_groups) before.push_back(json{{"origs", g}});
    std::printf("%s: board %zu clips (%zu groups at the suggested %.3f), %d new clips (%d of %zu shots the board "
                "lacks)\n",
                corpus.filename().c_str(), sp.board.size(), board_groups.size(), threshold, total, absent_n,
                sp.absent.size());
    std::printf("  board F1 %.4f after analysis, %.4f after the scan\n", f1(before), f1(b->groups));
    std::printf("  placed right %.4f (%d of %d); absent shots' clips put into a board group: %d; "
                "present shots' clips into a wrong group: %d, left alone: %d\n",
                total ? double(right) / total : 0.0, right, total, absent_joined, wrong_group, left_alone);
    std::printf("  analysis %.1f s, scan %.1f s\n", t_analyse, t_scan);
    std::fflush(stdout);
    b.reset();
    fs::remove_all(root, ec);
    return Placed{right, total, absent_joined};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> corpora;
    double share = 0.2;
    unsigned seed = 1, seeds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seed" && i + 1 < argc) seed = unsigned(std::atoi(argv[++i]));
        else if (a == "--seeds" && i + 1 < argc) seeds = unsigned(std::max(1, std::atoi(argv[++i])));
        else if (a == "--share" && i + 1 < argc) share = std::atof(argv[++i]);
        else corpora.push_back(a);
    }
    if (corpora.empty()) {
        const char* env = std::getenv("OSTREL_CORPUS_DIR");
        const fs::path base = env ? fs::path(env) : fs::path(OSTREL_CORPUS_DIR);
        corpora = {base / "dev-batch", base / "dev"};
    }
    if (seeds == 0) {
        std::printf("scan placement: a board analysed, then %.0f %% of the clips scanned in (seed %u)\n",
                    share * 100, seed);
        for (const auto& c : corpora) run(fs::weakly_canonical(c), share, seed);
        return 0;
    }
    std::printf("scan placement: a board analysed, then %.0f %% of the clips scanned in (seeds 1-%u)\n",
                share * 100, seeds);
    for (const auto& c : corpora) {
        double sum = 0, worst = 1;
        int n = 0, joined = 0;
        for (unsigned s = 1; s <= seeds; ++s) {
            std::printf("seed %u: ", s);
            const auto p = run(fs::weakly_canonical(c), share, s);
            if (!p || p->total == 0) continue;
            const double share_right = double(p->right) / p->total;
            sum += share_right;
            worst = std::min(worst, share_right);
            joined += p->absent_joined;
            ++n;
        }
        if (n)
            std::printf("%s over %d splits: placed right %.4f on average, %.4f at worst; absent shots' clips put "
                        "into a board group: %d in all\n\n",
                        c.filename().c_str(), n, sum / n, worst, joined);
    }
    return 0;
}
