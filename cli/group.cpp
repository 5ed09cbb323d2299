// `ostrel group`: the engine's own front end. Fingerprints every clip of a
// folder (progress on stderr), groups them at the suggested threshold or the
// one given, prints the groups (text or one JSON object on stdout) and can
// export them into numbered group folders.
#include "cli/group.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/batch_adapt.hpp"
#include "core/batch_grouping.hpp"
#include "core/detail_check.hpp"
#include "core/clip_facts.hpp"
#include "core/clip_list.hpp"
#include "core/discovery.hpp"
#include "core/errors.hpp"
#include "core/failure_text.hpp"
#include "core/file_actions.hpp"
#include "core/fingerprint.hpp"
#include "core/grouping.hpp"
#include "core/similarity.hpp"
#include "core/take_pick.hpp"
#include "core/work_clock.hpp"

namespace ostrel::cli {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Last resort for the threshold: run() prefers --threshold, then the suggestion from group_batch,
// and comes here when there is neither.
constexpr double DEFAULT_THRESHOLD = 0.5;
constexpr double NEAR_COPY = 0.98;  // takes this alike are copies of one another

const char* const USAGE =
    "用法：ostrel group 文件夹 [--threshold 阈值] [--json] [--export 输出文件夹 [--mode copy|move]] [--csv 清单文件] [--jobs 并行数]\n"
    "分析文件夹里的视频，按镜头分组并打印结果（进度显示在标准错误上）。\n"
    "  --threshold T   按阈值 T 分组（默认用建议阈值）\n"
    "  --json          在标准输出上打印一个 JSON 对象（含每组建议保留的镜次和每个视频的画质）\n"
    "  --export OUT    把各组视频导出到 OUT 下按组编号的文件夹\n"
    "  --mode M        导出方式：copy（复制，默认）或 move（移动）\n"
    "  --csv FILE      把素材清单（每个视频的组、导出后的文件名、原文件名、提示词、\n"
    "                  时长、分辨率、组内相似度和画质）写成 CSV 文件 FILE\n"
    "  --jobs N        同时分析的视频数（1 到 256，默认为处理器核数）\n"
    "  -h, --help      显示本帮助\n"
    "退出码：0 成功；1 失败；2 用法错误；130 被中断。\n";

// Unset optionals mean the option was not given, which is how an explicit threshold of 0 stays
// distinct from none. `jobs` at 0 also means not given and goes to build_fingerprints as it is.
struct Options {
    fs::path dir;
    std::optional<double> threshold;
    bool json = false;
    std::optional<fs::path> export_dir;
    std::optional<std::string> mode;
    std::optional<fs::path> csv;
    int jobs = 0;
};

// Not derived from std::exception, so it passes by handlers for that type and reaches the one in
// run_group_command that prints the usage text and returns 2 rather than 1.
struct UsageError {
    std::string message;
};

// Accepts `s` when strtod consumes all of it: "0.5x" stops at the x and is refused. The empty
// check is needed because strtod leaves `end` on the terminator there, which looks like success.
// "inf", "nan" and overflowing input such as "1e999" parse, but fail isfinite.
double parse_number(const std::string& s, const std::string& what) {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || !std::isfinite(v)) throw UsageError{what + " 必须是一个数：" + s};
    return v;
}

Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inline_value;
        // Splits the `--name=value` form at the first '=', so "--csv=a=b.csv" gives the value
        // "a=b.csv". Short options and folder names containing '=' are left whole.
        if (arg.starts_with("--")) {
            if (auto eq = arg.find('='); eq != std::string::npos) {
                inline_value = arg.substr(eq + 1);
                arg.resize(eq);
            }
        }
        // Gives the inline value, or else takes the next argument and advances `i` so that the
        // loop does not read it again as an option. Call it once per option, since a second call
        // would swallow another argument. The next argument is taken even with a leading dash, so
        // "--threshold -1" gives -1.
        auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= argc) throw UsageError{arg + " 后面缺少值"};
            return argv[++i];
        };
        if (arg == "--threshold") {
            o.threshold = parse_number(value(), "--threshold");
        } else if (arg == "--json" && !inline_value) {
            // "--json=1" does not get here: this option takes no value, so that form falls through
            // to the unknown-option error.
            o.json = true;
        } else if (arg == "--export") {
            o.export_dir = value();
        } else if (arg == "--mode") {
            o.mode = value();
            if (*o.mode != "copy" && *o.mode != "move") throw UsageError{"--mode 必须是 copy 或 move"};
        } else if (arg == "--csv") {
            o.csv = value();
            if (o.csv->empty()) throw UsageError{"--csv 后面缺少文件名"};
        } else if (arg == "--jobs") {
            const double j = parse_number(value(), "--jobs");
            // The number arrives as a double, so "4" and "4.0" both pass while "2.5" is refused.
            // The range is checked before the cast, which would be undefined for a value that does
            // not fit an int.
            if (j < 1 || j > 256 || j != std::floor(j)) throw UsageError{"--jobs 必须是 1 到 256 之间的整数"};
            o.jobs = static_cast<int>(j);
        } else if (arg.starts_with("-") && arg != "-") {
            throw UsageError{"未知选项：" + arg};
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 1) throw UsageError{positional.empty() ? "缺少文件夹" : "只能给一个文件夹"};
    // Tested after the loop so that --mode may stand before or after --export.
    if (o.mode && !o.export_dir) throw UsageError{"--mode 只能和 --export 一起用"};
    o.dir = positional[0];
    return o;
}

// One JSON text in the common one-line form: ", " between items and ": "
// after keys; text as UTF-8.
std::string one_line(const json& j) {
    // Recurses by hand because nlohmann's dump() writes either no spaces at all or one item per
    // line. Keys come out in the order they were inserted, since `json` here is ordered_json.
    if (j.is_object()) {
        std::string s = "{";
        bool first = true;
        for (const auto& [k, v] : j.items()) {
            if (!first) s += ", ";
            first = false;
            s += json(k).dump() + ": " + one_line(v);
        }
        return s + "}";
    }
    if (j.is_array()) {
        std::string s = "[";
        for (size_t i = 0; i < j.size(); ++i) s += (i ? ", " : "") + one_line(j[i]);
        return s + "]";
    }
    // Plain values end the recursion. Invalid UTF-8 in a string value becomes the replacement
    // character instead of making dump() throw.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Rounds to whole seconds and shows hours from 3600 up: 75 gives "01:15", 3725 gives "1:02:05",
// and 3599.6 rounds up to "1:00:00". Negative input counts as 0.
std::string clock_text(double seconds) {
    const long s = std::lround(std::max(0.0, seconds));
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%02ld:%02ld", s / 60, s % 60);
    return buf;
}

// At most `max` bytes of a UTF-8 text, cut at a character boundary.
std::string clip_text(const std::string& s, size_t max) {
    if (s.size() <= max) return s;
    // s[end] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut would
    // split a character, so the cut moves back. With three-byte characters and max 40, s[40] lies
    // inside the 14th, so the cut falls at 39 and 13 whole characters stay. The ellipsis comes on
    // top of `max`.
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end) + "…";
}

// Progress on stderr: a bar redrawn in place on a terminal, plain lines
// otherwise (logs, pipes, tests). With a clock the bar and the time left
// are those of the whole run (every phase, each clip by its expected cost).
class Progress {
public:
    // Whether stderr is a terminal is asked once, here. The clock is borrowed and must outlive
    // this object; without one the bar follows the clip number and shows no time left.
    explicit Progress(const core::WorkClock* clock = nullptr) : tty_(::isatty(STDERR_FILENO) == 1), clock_(clock) {}

    void clip_started(int i, int n, const fs::path& path) {
        const std::string name = path.filename().string();
        if (!tty_) {
            std::fprintf(stderr, "[%d/%d] %s\n", i, n, name.c_str());
            return;
        }
        // Kept so that redraw() can paint the same clip again when only the share done has moved.
        // The name is a copy and does not depend on the caller's path.
        last_ = {i, n, name};
        draw();
    }

    // Redraws the bar (a clip finished, so the share done moved).
    void redraw() {
        // Before the first clip there is nothing to paint, and after finish() a late call must not
        // bring the bar back.
        if (tty_ && drawn_) draw();
    }

    // The bar has to be erased first, or the message would be written onto the end of it.
    void line(const std::string& text) {
        finish();
        std::fprintf(stderr, "%s\n", text.c_str());
    }

    void finish() {
        // Returns to the first column and erases to the end of the line. `drawn_` is set by draw()
        // alone, which runs on a terminal, so logs and pipes get no escape codes.
        if (drawn_) std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }

private:
    struct Shown {
        int i = 0, n = 0;
        std::string name;
    };
    void draw() {
        const auto& [i, n, name] = last_;
        // Without a clock, clip `i` has just started and i - 1 are done: clip 4 of 4 shows 75%.
        const double frac = clock_ ? clock_->fraction() : (n > 0 ? double(i - 1) / n : 0.0);
        std::string eta = "剩余 --:--";
        if (clock_) {
            if (auto left = clock_->seconds_left()) eta = "剩余约 " + clock_text(*left);
        }
        constexpr int WIDTH = 24;
        // The clamp keeps both string lengths valid if the fraction strays outside 0 to 1; a
        // negative count cast to size_t would be enormous. At 0.5 the bar has 12 marks and 12
        // dots.
        const int filled = std::clamp(static_cast<int>(WIDTH * frac), 0, WIDTH);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(WIDTH - filled), '.');
        // The name is cut to 40 bytes to help keep the bar on one row: a carriage return goes back
        // to the start of the last row only, so a wrapped bar could not be redrawn in place.
        std::fprintf(stderr, "\r\033[K[%s] %3d%% %d/%d %s  %s", bar.c_str(), static_cast<int>(frac * 100), i, n,
                     eta.c_str(), clip_text(name, 40).c_str());
        std::fflush(stderr);
        drawn_ = true;
    }

    bool tty_;
    const core::WorkClock* clock_;
    bool drawn_ = false;
    Shown last_;
};

// Ctrl-C (or SIGTERM) stops the clips under way (their ffmpeg is stopped)
// and starts no new one; temporary folders are removed before the command exits.
std::atomic<bool> g_interrupted{false};
// Does nothing but set the flag, because little else is allowed inside a signal handler. Printing
// and clean-up are left to the code that polls the flag.
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

// Catches both signals for as long as it lives and puts the former handlers back on every way out
// of run(), exceptions included. Copying is disabled because each copy would restore the handlers
// again, possibly while another guard is still meant to be active.
class InterruptGuard {
public:
    InterruptGuard() {
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, &old_int_);
        ::sigaction(SIGTERM, &sa, &old_term_);
    }
    ~InterruptGuard() {
        ::sigaction(SIGINT, &old_int_, nullptr);
        ::sigaction(SIGTERM, &old_term_, nullptr);
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct sigaction old_int_ {}, old_term_ {};
};

// The list rows of the groups, clip by clip in group order: the group's
// folder name as the export names it, the file name, the facts read with
// ffprobe (progress on stderr) and the similarities within the group.
std::vector<core::ListRow> list_rows(const std::vector<core::VideoInfo>& infos, const core::Partition& groups,
                                     const core::SimMatrix& sim, const std::vector<core::GroupRating>& ratings,
                                     const std::atomic<bool>& interrupted) {
    std::string ffprobe;
    try {
        ffprobe = core::_find_binary("ffprobe");
    } catch (const core::RuntimeError&) {
        // without it, sizes and lengths stay empty
    }
    std::vector<std::vector<size_t>> members;
    for (const auto& g : groups) members.emplace_back(g.begin(), g.end());
    const auto within = core::within_group_similarity(
        members, infos.size(), [&](size_t i, size_t j) { return sim(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)); });

    std::vector<core::ListRow> rows;
    Progress progress;
    const int n = static_cast<int>(infos.size());
    int done = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
        char folder[32];
        std::snprintf(folder, sizeof folder, "%s%02zu", core::DEFAULT_GROUP_PREFIX.c_str(), g + 1);
        for (size_t k = 0; k < groups[g].size(); ++k) {
            const int pos = groups[g][k];
            // Hands back the rows read so far. The caller must test the flag before using them, as
            // run() does.
            if (interrupted) return rows;
            const auto& info = infos[static_cast<size_t>(pos)];
            progress.clip_started(++done, n, info.path);
            const core::ClipFacts facts = core::read_clip_facts(info.path, ffprobe, &interrupted);
            core::ListRow r;
            r.folder = folder;
            r.orig = info.path.filename().string();
            if (facts.prompt) r.prompt = facts.prompt->text;
            // With no duration read, frame_count is taken as the seconds, one frame counting for
            // one second. With neither, the field keeps its default.
            if (facts.duration > 0) r.seconds = facts.duration;
            else if (info.frame_count > 0) r.seconds = info.frame_count;
            r.width = facts.width;
            r.height = facts.height;
            if (const auto& v = within[static_cast<size_t>(pos)]) {
                r.sim_min = v->first;
                r.sim_mean = v->second;
            }
            // ratings[g].takes follows the member order of groups[g], so `k` means the same clip
            // in both.
            if (g < ratings.size() && k < ratings[g].takes.size()) r.quality = ratings[g].takes[k].quality;
            rows.push_back(std::move(r));
        }
    }
    progress.finish();
    return rows;
}

// Works in a fixed order: cheap checks first, then fingerprints, groups, ratings and printed
// result, then the list's facts, the export and the list file. Returns 0 on success, 1 on failure
// and 130 when interrupted.
int run(const Options& o) {
    std::error_code ec;
    if (!fs::is_directory(o.dir, ec)) {
        std::fprintf(stderr, "文件夹不存在：%s\n", o.dir.c_str());
        return 1;
    }
    try {
        (void)core::_find_ffmpeg();
    } catch (const core::RuntimeError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::vector<fs::path> clips;
    try {
        clips = core::list_videos(o.dir);
    } catch (const fs::filesystem_error& e) {
        // The application's words for a folder it cannot read.
        std::fprintf(stderr, "%s\n", core::failure_text(e).c_str());
        return 1;
    }
    if (clips.empty()) {
        std::fprintf(stderr, "文件夹里没有视频：%s\n", o.dir.c_str());
        return 1;
    }
    // A file of the list's name that is no list is never replaced: said
    // before any clip is read or exported.
    if (o.csv && fs::exists(fs::symlink_status(*o.csv, ec)) && !core::is_list_file(*o.csv)) {
        std::fprintf(stderr, "无法写入清单：已有同名文件，不会覆盖：%s\n", o.csv->c_str());
        return 1;
    }

    InterruptGuard guard;
    // The flag is global, so a value left by an earlier run in the same process would cancel this
    // one at once.
    g_interrupted = false;
    // Each clip weighs what it is expected to cost, from its header (read in
    // this process, a few milliseconds), so the time left holds from the
    // first clips on however the batch mixes sizes and lengths.
    const size_t count = clips.size();
    std::vector<double> cost(count);
    // The total includes a share for comparing the clips, growing with the square of their number:
    // 100 clips count 10,000 times COST_GROUP_PER_PAIR. The callback below adds clip costs alone,
    // so this share is still open when the last clip is done.
    double work = core::COST_GROUP_PER_PAIR * double(count) * double(count);
    for (size_t i = 0; i < count; ++i) work += cost[i] = core::clip_cost(core::read_clip_facts_here(clips[i], ""));
    core::WorkClock clock(work);
    Progress progress(&clock);
    // The finish callback receives a path, not a position, so this map leads back to the clip's
    // entry in `cost`.
    std::map<fs::path, size_t> index;
    for (size_t i = 0; i < count; ++i) index.emplace(clips[i], i);
    core::BuildResult built = core::build_fingerprints(
        clips, 1, [&](int i, int total, const fs::path& p) { progress.clip_started(i, total, p); }, o.jobs,
        &g_interrupted, [&](int, int, const fs::path& p) {
            // The clock moves before the redraw, or the bar would show the share from before this
            // clip.
            clock.add(cost[index.at(p)]);
            progress.redraw();
        });
    progress.finish();
    // The flag is tested as well because a signal may arrive after the last clip is done, when the
    // build itself had nothing left to cancel. Nothing has gone to stdout yet. 130 is the shell
    // convention of 128 plus SIGINT's number, 2.
    if (built.cancelled || g_interrupted) {
        std::fprintf(stderr, "已取消\n");
        return 130;
    }
    // What could not be read, and the entries that could not even be taken
    // as clips (a folder, a pipe, a broken link), in name order.
    for (auto& entry : core::unreadable_entries(o.dir)) built.failed.push_back(std::move(entry));
    std::sort(built.failed.begin(), built.failed.end(),
              [](const auto& a, const auto& b) { return a.first.filename().string() < b.first.filename().string(); });
    for (const auto& [path, message] : built.failed)
        progress.line("跳过 " + path.filename().string() + "：" + message);

    std::optional<double> suggested;
    core::NoSuggestion why_none = core::NoSuggestion::too_few;
    core::Partition groups;
    double threshold = o.threshold.value_or(DEFAULT_THRESHOLD);
    core::SimMatrix sim;
    if (!built.infos.empty()) {
        core::BatchGrouping grouped = core::group_batch(built.infos, built.points, built.sketches);
        // Moved out because the ratings and the list still need the similarities after `grouped`
        // is gone.
        sim = std::move(grouped.sim);
        suggested = grouped.suggested;
        why_none = grouped.why_none;
        // The user's value wins, then the suggestion, then the default. With a suggestion of 0.42
        // and --threshold 0.6 the clips are cut at 0.6, and 0.42 is still reported.
        threshold = o.threshold.value_or(suggested.value_or(DEFAULT_THRESHOLD));
        groups = core::cluster_by_threshold(grouped.history, threshold);
    }
    auto name_of = [&](int pos) { return built.infos[static_cast<size_t>(pos)].path.filename().string(); };

    // Each group's takes rated and the take to keep suggested; takes this
    // alike count as copies of one another.
    std::vector<core::GroupRating> ratings;
    // Ratings are built in the order of `groups`, and takes in the order of each group's members;
    // the output and list_rows index them side by side and rely on that.
    for (const auto& g : groups) {
        std::vector<core::TakeFacts> takes;
        for (int pos : g) {
            const auto i = static_cast<size_t>(pos);
            const core::ClipFacts& f = built.facts[i];
            takes.push_back({built.quality[i], f.width, f.height, f.duration, f.bytes});
        }
        // The callback gets places within the group, while `sim` is indexed by position in the
        // batch, hence the step through `g`. For a group {4, 7}, takes 0 and 1 compare sim(4, 7).
        ratings.push_back(core::rate_takes(takes, [&](size_t a, size_t b) {
            return sim(Eigen::Index(g[a]), Eigen::Index(g[b])) >= NEAR_COPY;
        }));
    }

    if (o.json) {
        json out = json::object();
        out["threshold"] = threshold;
        out["suggested"] = suggested ? json(*suggested) : json(nullptr);
        out["groups"] = json::array();
        for (const auto& g : groups) {
            json names = json::array();
            for (int pos : g) names.push_back(name_of(pos));
            out["groups"].push_back(std::move(names));
        }
        out["failed"] = json::array();
        for (const auto& [path, message] : built.failed)
            out["failed"].push_back(json{{"file", path.filename().string()}, {"error", message}});
        // Runs parallel to "groups", with null for a group that has no pick, so that entry n
        // belongs to group n. The qualities below are rounded to three decimals: 0.73456 becomes
        // 0.735.
        out["suggested_pick"] = json::array();
        out["quality"] = json::object();
        for (size_t g = 0; g < groups.size(); ++g) {
            const auto& r = ratings[g];
            out["suggested_pick"].push_back(r.pick ? json(name_of(groups[g][*r.pick])) : json(nullptr));
            for (size_t k = 0; k < groups[g].size(); ++k)
                out["quality"][name_of(groups[g][k])] =
                    r.takes[k].quality ? json(std::round(*r.takes[k].quality * 1000) / 1000) : json(nullptr);
        }
        std::cout << one_line(out) << std::endl;
    } else {
        char head[256];
        if (suggested)
            std::snprintf(head, sizeof head, "%zu 个视频，%zu 组（阈值 %.4g，建议 %.4g）", built.infos.size(),
                          groups.size(), threshold, *suggested);
        else
            std::snprintf(head, sizeof head, "%zu 个视频，%zu 组（阈值 %.4g；%s）", built.infos.size(), groups.size(),
                          threshold,
                          why_none == core::NoSuggestion::all_distinct ? "没有两个视频像同一个镜头，不建议阈值"
                                                                       : "视频太少，不建议阈值");
        std::cout << head << "\n";
        for (size_t g = 0; g < groups.size(); ++g) {
            char label[32];
            std::snprintf(label, sizeof label, "%02zu", g + 1);
            std::cout << core::DEFAULT_GROUP_PREFIX << label << "（" << groups[g].size() << "）：";
            for (size_t k = 0; k < groups[g].size(); ++k) std::cout << (k ? "  " : "") << name_of(groups[g][k]);
            std::cout << "\n";
            // The reasons for the pick are joined with "、"; the brackets are left out when there
            // are none.
            if (const auto& r = ratings[g]; r.pick) {
                std::string why;
                for (const auto& s : r.takes[*r.pick].strengths) why += (why.empty() ? "" : "、") + s;
                std::cout << "  建议保留：" << name_of(groups[g][*r.pick]) << (why.empty() ? "" : "（" + why + "）") << "\n";
            }
        }
        if (!built.failed.empty()) std::cout << "失败 " << built.failed.size() << " 个（见上）\n";
        std::cout << std::flush;
    }

    // Comes after the printing on purpose of order: a --json caller still gets an object listing
    // the failures, along with exit code 1.
    if (built.infos.empty()) {
        std::fprintf(stderr, "没有能分析的视频\n");
        return 1;
    }

    // The list's facts are read before an export can move the clips away.
    std::vector<core::ListRow> rows;
    if (o.csv) {
        rows = list_rows(built.infos, groups, sim, ratings, g_interrupted);
        // `rows` may be incomplete here, and stopping now means the export has not yet touched any
        // file.
        if (g_interrupted) {
            std::fprintf(stderr, "已取消\n");
            return 130;
        }
    }

    // Stays empty without --export; the loop that fills in exported names then does nothing and
    // the rows keep their default `file`.
    std::vector<core::FileAction> actions;
    if (o.export_dir) {
        const std::string mode = o.mode.value_or("copy");
        actions = core::plan_actions(built.infos, groups, *o.export_dir);
        try {
            core::apply_actions(actions, mode, [&](int i, int n, const core::FileAction& a) {
                if (!o.json) std::fprintf(stderr, "[%d/%d] %s\n", i, n, a.dst.c_str());
            });
        } catch (const core::ValueError& e) {
            std::fprintf(stderr, "导出没有进行：%s\n", e.what());
            return 1;
        } catch (const fs::filesystem_error& e) {
            // Nothing is undone here: files already copied or moved stay where they are. The
            // return also means that no list is written for a partial export.
            std::fprintf(stderr, "导出中途失败（之前的文件已%s）：%s\n", mode == "move" ? "移动" : "复制",
                         e.what());
            return 1;
        }
        if (!o.json)
            std::fprintf(stderr, "已%s %zu 个文件到 %s\n", mode == "move" ? "移动" : "复制", actions.size(),
                         o.export_dir->c_str());
    }

    // Written last because the rows need the destination names from the plan, which may differ
    // from the original ones.
    if (o.csv) {
        // plan_actions lists the clips group by group, as the rows are.
        for (size_t k = 0; k < actions.size() && k < rows.size(); ++k)
            rows[k].file = actions[k].dst.filename().string();
        try {
            core::write_list_file(*o.csv, core::list_csv(rows));
        } catch (const std::exception& e) {
            // By now an export has already been carried out, so exit code 1 here does not mean
            // that the files stayed in place.
            std::fprintf(stderr, "无法写入清单：%s\n", e.what());
            return 1;
        }
        if (!o.json) std::fprintf(stderr, "素材清单已写入 %s\n", o.csv->c_str());
    }
    return 0;
}

}  // namespace

int run_group_command(int argc, char** argv) {
    Options o;
    try {
        // Scanned before parsing, so a request for help wins over any mistake elsewhere on the
        // command line and goes to stdout with exit code 0.
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "-h" || a == "--help") {
                std::fputs(USAGE, stdout);
                return 0;
            }
        }
        o = parse(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "ostrel group：%s\n%s", e.message.c_str(), USAGE);
        return 2;
    }
    try {
        return run(o);
    } catch (const std::exception& e) {
        // Catches what run() did not handle itself. Its InterruptGuard has been unwound by then,
        // so the former signal handlers are back.
        std::fprintf(stderr, "ostrel group：出错了：%s\n", e.what());
        return 1;
    }
}

}  // namespace ostrel::cli
