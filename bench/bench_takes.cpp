// The suggested take against the truth: on labelled corpora whose manifest
// tells each take's defocus (`blur`, sigma in output pixels), sensor
// `noise` (sigma, 0-255) and `flicker` (relative amplitude), the takes of
// each shot are rated as `ostrel group` rates a group (the same frames,
// measure and rule; copies found by the similarity the grouping uses), and
// the suggestion is scored where the shot's takes differ clearly:
// defect = blur / 2.8 + noise / 10 + 0.5 * flicker / 0.04, the cleanest take
// at least 0.3 below the next. A suggestion within 0.15 of the cleanest take
// counts as right; none counts as wrong (goal: >= 95 % on train-hard).
// Also: the ranking of copies of one clip degraded with ffmpeg (each must
// rank below the clean one), and the measure's time per frame on one core.
// The labels are read here only; the application never sees them.
// Prints figures; never fails on quality or speed.
//   bench_takes [CORPUS...] [--dump FILE]
//     CORPUS: folders with clips/ and manifest.json (default
//             $OSTREL_CORPUS_DIR/train-hard and dev-hard)
//     FILE:   every clip's figures and labels, one JSON object a line
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/batch_adapt.hpp"
#include "core/clip_facts.hpp"
#include "core/detail_check.hpp"
#include "core/discovery.hpp"
#include "core/fileio.hpp"
#include "core/fingerprint.hpp"
#include "core/frame_sampling.hpp"
#include "core/process.hpp"
#include "core/take_pick.hpp"
#include "core/take_quality.hpp"

using namespace ostrel::core;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr double NEAR_COPY = 0.98;  // as the board marks "几乎相同"

double defect_of(const json& clip) {
    return clip.value("blur", 0.0) / 2.8 + clip.value("noise", 0.0) / 10 + 0.5 * clip.value("flicker", 0.0) / 0.04;
}

double thread_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

struct Scored {
    int right = 0, wrong = 0, none = 0;  // in the groups whose takes differ clearly
    int groups = 0, suggested = 0;       // every group of two takes or more
    double rank_agreement = 0;           // pairs ordered as the truth orders them
    int rank_pairs = 0;
};

std::optional<Scored> score_corpus(const fs::path& corpus, std::ofstream* dump) {
    Scored s;
    const auto text = read_file(corpus / "manifest.json");
    if (!text) return std::nullopt;
    const json manifest = json::parse(*text);
    std::map<std::string, json> truth;
    for (const auto& c : manifest["clips"]) truth[c["file"].get<std::string>()] = c;

    const auto clips = list_videos(corpus / "clips");
    const BuildResult built = build_fingerprints(clips);
    const auto checked = checked_similarity(built.infos, fit_fingerprints(built.infos), built.points);
    std::map<std::string, std::vector<size_t>> shots;
    for (size_t i = 0; i < built.infos.size(); ++i) {
        const std::string name = built.infos[i].path.filename().string();
        if (truth.count(name)) shots[truth[name]["shot_id"].get<std::string>()].push_back(i);
    }
    for (const auto& [shot, members] : shots) {
        std::vector<TakeFacts> takes;
        for (size_t i : members) {
            const ClipFacts& f = built.facts[i];
            takes.push_back({built.quality[i], f.width, f.height, f.duration, f.bytes});
        }
        const GroupRating rating = rate_takes(takes, [&](size_t a, size_t b) {
            return checked.sim(Eigen::Index(members[a]), Eigen::Index(members[b])) >= NEAR_COPY;
        });
        std::vector<double> defect;
        for (size_t i : members) defect.push_back(defect_of(truth[built.infos[i].path.filename().string()]));
        if (dump)
            for (size_t k = 0; k < members.size(); ++k) {
                const size_t i = members[k];
                json line = truth[built.infos[i].path.filename().string()];
                json row = {{"corpus", corpus.filename().string()}, {"file", line["file"]}, {"shot", shot},
                            {"blur", line["blur"]}, {"noise", line["noise"]}, {"flicker", line["flicker"]},
                            {"width", built.facts[i].width}, {"height", built.facts[i].height},
                            {"seconds", built.facts[i].duration}, {"bytes", built.facts[i].bytes},
                            {"quality", built.quality[i] ? quality_json(*built.quality[i]) : json(nullptr)}};
                *dump << row.dump() << "\n";
            }
        if (members.size() < 2) continue;
        ++s.groups;
        s.suggested += rating.pick.has_value();
        for (size_t a = 0; a < members.size(); ++a)
            for (size_t b = a + 1; b < members.size(); ++b) {
                if (std::abs(defect[a] - defect[b]) < 0.1 || !rating.takes[a].quality || !rating.takes[b].quality) continue;
                ++s.rank_pairs;
                s.rank_agreement += (defect[a] < defect[b]) == (*rating.takes[a].quality > *rating.takes[b].quality);
            }
        std::vector<double> sorted = defect;
        std::sort(sorted.begin(), sorted.end());
        if (sorted[1] - sorted[0] < 0.3) continue;
        if (!rating.pick) ++s.none;
        else if (defect[*rating.pick] <= sorted[0] + 0.15) ++s.right;
        else ++s.wrong;
    }
    return s;
}

// Copies of one clip degraded with ffmpeg, rated as one group.
void degraded_ranking(const fs::path& work) {
    const std::string ffmpeg = _find_ffmpeg();
    const fs::path clean = work / "clean.mp4";
    auto run = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {ffmpeg, "-v", "error", "-y"});
        ProcessOptions opts;
        return run_process(argv, opts).exit_code == 0;
    };
    const std::string enc = "libx264";
    if (!run({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=24", "-t", "5", "-vf", "format=yuv420p", "-c:v", enc,
              "-crf", "18", clean.string()}))
        return;
    const std::vector<std::pair<std::string, std::string>> copies = {
        {"gblur", "gblur=sigma=2"},
        {"noise", "noise=alls=24:allf=t"},
        {"flicker", "eq=brightness=0.08*sin(2*PI*0.7*t)+0.04*sin(2*PI*2.9*t):eval=frame"},
        {"darker", "curves=all=0/0 1/0.45"},
        {"smaller", "scale=320:180"},
    };
    std::vector<fs::path> files = {clean};
    for (const auto& [name, filter] : copies) {
        const fs::path out = work / (name + ".mp4");
        if (run({"-i", clean.string(), "-vf", filter + ",format=yuv420p", "-c:v", enc, "-crf", "18", out.string()}))
            files.push_back(out);
    }
    const BuildResult built = build_fingerprints(files);
    std::vector<TakeFacts> takes;
    for (size_t i = 0; i < built.infos.size(); ++i)
        takes.push_back({built.quality[i], built.facts[i].width, built.facts[i].height, built.facts[i].duration,
                         built.facts[i].bytes});
    const GroupRating rating = rate_takes(takes);
    std::printf("\ncopies of one clip degraded with ffmpeg (each should rate below the clean one):\n");
    int below = 0;
    for (size_t i = 0; i < takes.size(); ++i) {
        const double q = rating.takes[i].quality.value_or(-1);
        std::string problems;
        for (const auto& p : rating.takes[i].problems) problems += " " + p;
        std::printf("  %-12s quality %.3f%s\n", built.infos[i].path.stem().c_str(), q, problems.c_str());
        if (i > 0 && q < rating.takes[0].quality.value_or(0)) ++below;
    }
    std::printf("  %d of %zu copies below the clean one; suggested: %s\n", below, takes.size() - 1,
                rating.pick ? built.infos[*rating.pick].path.stem().c_str() : rating.why_none.c_str());
}

// The measure's time per frame on one thread, from the frames sampling gives.
void time_per_frame(const fs::path& corpus) {
    std::vector<features::RgbImage> frames;
    for (const auto& clip : list_videos(corpus / "clips")) {
        for_each_frame(clip, descriptor_request(clip), [&](const features::RgbImage& img) { frames.push_back(img); });
        if (frames.size() >= 400) break;
    }
    if (frames.empty()) return;
    const double t0 = thread_ms();
    QualityMeter meter;
    for (const auto& f : frames) meter.add(f);
    const double ms = (thread_ms() - t0) / double(frames.size());
    std::printf("\nquality measure: %.3f ms/frame CPU on one thread, %zu frames of %dx%d\n", ms, frames.size(),
                frames[0].width, frames[0].height);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> corpora;
    std::optional<fs::path> dump_file;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dump" && i + 1 < argc) dump_file = argv[++i];
        else corpora.emplace_back(a);
    }
    const char* env = std::getenv("OSTREL_CORPUS_DIR");
    const fs::path root = env ? fs::path(env) : fs::path(OSTREL_CORPUS_DIR);
    if (corpora.empty()) corpora = {root / "train-hard", root / "dev-hard"};
    std::ofstream dump;
    if (dump_file) dump.open(*dump_file);
    std::printf("suggested take: right = the cleanest take or within 0.15 of it, in the shots whose cleanest take\n"
                "is at least 0.3 below the next (defect = blur/2.8 + noise/10 + 0.5*flicker/0.04)\n\n");
    int right = 0, total = 0;
    for (const auto& c : corpora) {
        std::error_code ec;
        if (!fs::is_directory(c / "clips", ec)) {
            std::printf("%-16s no clips; not measured\n", c.filename().c_str());
            continue;
        }
        const auto scored = score_corpus(c, dump_file ? &dump : nullptr);
        if (!scored) {
            std::printf("%-16s no manifest.json (the takes' defects unknown); not measured\n", c.filename().c_str());
            continue;
        }
        const Scored& s = *scored;
        const int n = s.right + s.wrong + s.none;
        right += s.right;
        total += n;
        std::printf("%-16s right %d of %d (%.1f %%; goal >= 95 %% on train-hard), wrong %d, none %d;"
                    "  %d of %d groups got a suggestion; pairs ranked as the truth %.1f %%\n",
                    c.filename().c_str(), s.right, n, n ? 100.0 * s.right / n : 0.0, s.wrong, s.none, s.suggested,
                    s.groups, s.rank_pairs ? 100.0 * s.rank_agreement / s.rank_pairs : 0.0);
        std::fflush(stdout);
    }
    if (corpora.size() > 1 && total)
        std::printf("%-16s right %d of %d (%.1f %%)\n", "all", right, total, 100.0 * right / total);

    std::string tmpl = (fs::temp_directory_path() / "bench_takes_XXXXXX").string();
    if (::mkdtemp(tmpl.data())) {
        degraded_ranking(tmpl);
        std::error_code ec;
        fs::remove_all(tmpl, ec);
    }
    for (const auto& c : corpora) {
        std::error_code ec;
        if (fs::is_directory(c / "clips", ec)) {
            time_per_frame(c);
            break;
        }
    }
    std::printf("(the analysis time with and without the measure: bench_fingerprint)\n");
    return 0;
}
