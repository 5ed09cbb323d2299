// Crash harness: runs a page operation on a real project of real clips in a
// child process and kills it, with every process it started, after a random
// delay (a power cut), then opens the project again in a fresh process (which
// recovers what was left unfinished) and checks that nothing was lost. With
// a file-size limit at a random byte count instead (a full disk), the
// operation must fail cleanly with a clear message and leave the same.
//
//   ostrel_crash_harness [--kills N] [--full-disk N] [--seed S] [--ops a,b,...]
//
// Delays are drawn (seeded, the seed printed) over the operation's length
// as measured on the same project, so the kills land across all of it.
// Prints, per operation, the kills, the full-disk runs and every violation;
// exits with 1 when there was any.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/fileio.hpp"
#include "support/test_support.hpp"
#include "tests/crash/crash_projects.hpp"
#include "tests/crash/crash_support.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/shell/operations.hpp"

extern char** environ;

namespace ostrel::crash {

namespace {

constexpr int SIGNAL_FD = 3;  // the child writes 'g' as the operation starts, 'd' as it ends

void signal_parent(char c) {
    if (::write(SIGNAL_FD, &c, 1) != 1) {
        // the parent has gone: nothing to tell
    }
}

json answer_of(Backend& b, const std::string& op, const json& args) {
    try {
        return call_operation(b, op, args);
    } catch (const PageFault& e) {
        return json{{"fault", e.what()}};
    }
}

void write_answer(const fs::path& file, const json& answer) {
    core::write_file_atomic(file, answer.dump(-1, ' ', false, json::error_handler_t::replace));
}

// --child ROOT [LIMIT]: opens the project and runs its operation.
int child_main(const fs::path& root, long long limit) {
    const Layout l{root};
    use_layout_env(l);
    Backend b(backend_options(l));
    const std::string pid = core::read_file(l.pid_file()).value_or("");
    const json opened = answer_of(b, "open_project", json::array({pid}));
    if (opened.contains("error") || opened.contains("fault")) {
        write_answer(root / "result.json", json{{"open_failed", opened}});
        return 2;
    }
    const json call = json::parse(core::read_file(l.op_file()).value_or("{}"));
    if (limit >= 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The soft limit only, so that it can be lifted again to write the answer.
        rlimit lim{};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = static_cast<rlim_t>(limit);
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    signal_parent('g');
    const json result = answer_of(b, call.at("op"), call.at("args"));
    signal_parent('d');
    if (limit >= 0) {
        rlimit none{};
        ::getrlimit(RLIMIT_FSIZE, &none);
        none.rlim_cur = none.rlim_max;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    write_answer(root / "result.json", result);
    return 0;
}

// --open ROOT OUT: opens the project (recovering what is unfinished) and
// writes the answer to OUT.
int open_main(const fs::path& root, const fs::path& out) {
    const Layout l{root};
    use_layout_env(l);
    Backend b(backend_options(l));
    write_answer(out, answer_of(b, "open_project", json::array({core::read_file(l.pid_file()).value_or("")})));
    return 0;
}

using Clock = std::chrono::steady_clock;

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        close_write();
        if (r >= 0) ::close(r);
    }
    void close_write() {
        if (w >= 0) ::close(w);
        w = -1;
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

// Starts this program again with `args`; its descriptor 3 is `sig`'s write end.
pid_t spawn_self(const std::vector<std::string>& args, Pipe* sig) {
    std::vector<std::string> argv{"/proc/self/exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (sig) posix_spawn_file_actions_adddup2(&fa, sig->w, SIGNAL_FD);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    // A group of its own, so that the whole tree can be told apart.
    posix_spawnattr_setpgroup(&at, 0);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int e = ::posix_spawn(&pid, "/proc/self/exe", &fa, &at, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (e != 0) throw std::system_error(e, std::generic_category(), "posix_spawn");
    return pid;
}

// Every process whose parent chain leads to `root`.
std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> kids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = core::read_file(e.path() / "stat");
        if (!stat) continue;
        const size_t close = stat->rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat->substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        kids[ppid].push_back(static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> out, todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (pid_t k : kids[p]) {
            out.push_back(k);
            todo.push_back(k);
        }
    }
    return out;
}

// The power goes: the child and everything it started die at once. Orphans
// come back to this process (a subreaper) and are killed and reaped too.
void kill_everything(pid_t child) {
    std::vector<pid_t> tree = descendants(child);
    ::kill(child, SIGKILL);
    for (pid_t p : tree) ::kill(p, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int round = 0; round < 50; ++round) {
        const std::vector<pid_t> left = descendants(::getpid());
        if (left.empty()) break;
        for (pid_t p : left) ::kill(p, SIGKILL);
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
        ::usleep(1000);
    }
}

bool wait_byte(int fd, char want, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left < 0) return false;
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char c = 0;
        if (::read(fd, &c, 1) != 1) return false;  // the child ended
        if (c == want) return true;
    }
}

// Waits for a child to end by itself, at most `seconds`; kills it after that.
bool wait_exit(pid_t child, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) return true;
        ::usleep(10000);
    }
    kill_everything(child);
    return false;
}

json read_json(const fs::path& file) {
    const auto text = core::read_file(file);
    if (!text) return nullptr;
    return json::parse(*text, nullptr, false);
}

struct Tally {
    int kills = 0;         // kills that landed while the operation ran
    int late = 0;          // runs that ended before the kill
    int recovered = 0;     // kills after which a record of an unfinished operation was found
    int disk_runs = 0, disk_failed = 0;
    std::vector<int> spread = std::vector<int>(10, 0);  // kills by tenth of the operation's length
    std::map<std::string, int> by_kind;
    std::vector<std::string> examples;
    int violations = 0;
    void add(const std::vector<Violation>& vs, const std::string& where) {
        for (const auto& v : vs) {
            ++violations;
            ++by_kind[v.kind];
            if (examples.size() < 8) examples.push_back(where + ": " + v.kind + ": " + v.detail);
        }
    }
};

const std::string EXPORT_NOTICE = "上次导出没有完成，已经恢复：";
const std::string TRASH_NOTICE = "上次移到废纸篓没有完成，已经恢复：";

// Opens the project twice after a run; checks what the first opening said
// (once, and clearly, when something was unfinished) and what is left.
std::vector<Violation> reopen_and_check(const OpCase& c, const Layout& run) {
    std::vector<Violation> out;
    const std::vector<std::string> pending = pending_records(run, c.pid);
    for (const fs::path& file : {run.root / "open1.json", run.root / "open2.json"}) {
        const pid_t p = spawn_self({"--open", run.root.string(), file.string()}, nullptr);
        if (!wait_exit(p, 120)) out.push_back({"hang", "opening the project did not end"});
    }
    const json first = read_json(run.root / "open1.json"), second = read_json(run.root / "open2.json");
    if (!first.is_object() || first.contains("error") || first.contains("fault"))
        out.push_back({"open", "opening after the run failed: " + first.dump()});
    // A notice is due once the plan of the unfinished operation was written
    // (before it, nothing was touched).
    const bool export_pending = std::find(pending.begin(), pending.end(), "pending-export.json") != pending.end();
    const bool trash_pending = std::find(pending.begin(), pending.end(), "pending-trash.json") != pending.end();
    if (export_pending || trash_pending) {
        const std::string said = first.is_object() ? first.value("recovered", std::string()) : std::string();
        const std::string& want = export_pending ? EXPORT_NOTICE : TRASH_NOTICE;
        if (said.find(want) == std::string::npos || !clear_message(said))
            out.push_back({"notice", "no clear notice of the recovery: \"" + said + "\""});
    }
    if (second.is_object() && second.contains("recovered"))
        out.push_back({"notice", "the recovery is announced again: " + second["recovered"].dump()});
    for (const auto& v : check_files(c, run)) out.push_back(v);
    for (const auto& left : leftovers(run, c.pid)) out.push_back({"leftover", left});
    return out;
}

struct RunOutcome {
    bool finished = false;  // the operation ended before the kill
    double length_ms = 0;
    // When a record of the unfinished operation was first and last seen
    // (runs to the end only; negative when never).
    double pending_from = -1, pending_to = -1;
};

// One run of the case on a fresh copy; killed `delay_ms` after the
// operation started when that is not negative.
RunOutcome run_case(const OpCase& c, const Layout& run, double delay_ms, long long limit = -1) {
    std::error_code ec;
    fs::remove_all(run.root, ec);
    copy_tree(c.tpl, run.root);
    Pipe sig;
    std::vector<std::string> args{"--child", run.root.string()};
    if (limit >= 0) args.push_back(std::to_string(limit));
    const pid_t child = spawn_self(args, &sig);
    sig.close_write();
    RunOutcome out;
    if (!wait_byte(sig.r, 'g', 120000)) {
        kill_everything(child);
        throw std::runtime_error(c.name + ": the operation did not start (see " + (run.root / "result.json").string() + ")");
    }
    const auto t0 = Clock::now();
    if (delay_ms >= 0) {
        const auto until = t0 + std::chrono::duration<double, std::milli>(delay_ms);
        std::this_thread::sleep_until(until);
        pollfd p{sig.r, POLLIN, 0};
        out.finished = ::poll(&p, 1, 0) > 0;  // 'd' (or the end of the pipe) is there
        if (out.finished) wait_exit(child, 120);
        else kill_everything(child);
        return out;
    }
    // To the end, watching for the records of an unfinished operation.
    auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
    pollfd p{sig.r, POLLIN, 0};
    while (::poll(&p, 1, 0) == 0 && since() < 600000) {
        std::error_code gone;
        if (fs::exists(run.project(c.pid) / "pending-export.json", gone) ||
            fs::exists(run.project(c.pid) / "pending-trash.json", gone)) {
            if (out.pending_from < 0) out.pending_from = since();
            out.pending_to = since();
        }
        ::usleep(50);
    }
    out.finished = wait_byte(sig.r, 'd', 1000);
    out.length_ms = since();
    if (!wait_exit(child, 120)) out.finished = false;
    return out;
}

void print_tally(const OpCase& c, const Tally& t, double length_ms, double window_from, double window_to) {
    std::printf("%-11s %4d kills (+%d after the end, %d with an unfinished record), %3d full-disk runs (%d failed), "
                "%d violations; the operation takes %.1f ms",
                c.name.c_str(), t.kills, t.late, t.recovered, t.disk_runs, t.disk_failed, t.violations, length_ms);
    if (window_to >= 0) std::printf(", its records are there from %.1f to %.1f ms", window_from, window_to);
    std::printf("\n");
    std::printf("            kills by tenth of the operation:");
    for (int n : t.spread) std::printf(" %d", n);
    std::printf("\n");
    for (const auto& [kind, n] : t.by_kind) std::printf("            %s: %d\n", kind.c_str(), n);
    for (const auto& e : t.examples) std::printf("            e.g. %s\n", e.c_str());
    std::fflush(stdout);
}

struct Settings {
    int kills = 3;
    int disk = 2;
    std::uint64_t seed = 0;
    std::vector<std::string> ops;
};

int controller(const Settings& s) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::printf("crash harness: seed %llu, %d kills and %d full-disk runs per operation\n",
                static_cast<unsigned long long>(s.seed), s.kills, s.disk);
    std::fflush(stdout);
    test::TempDir scratch;
    const ClipSet clips = make_clips(scratch / "clips");
    const Layout run{scratch / "run"};
    const fs::path base = prepare_base(clips, run, scratch / "base");
    int total = 0;
    for (const std::string& name : s.ops) {
        OpCase c = prepare_case(name, clips, base, run, scratch / ("tpl-" + name));
        std::mt19937_64 rng(s.seed ^ std::hash<std::string>{}(name));
        Tally t;

        // The operation's length, and the boards it ends with.
        std::vector<double> lengths;
        double window_from = -1, window_to = -1;  // while the records of an unfinished operation are there
        for (int k = 0; k < 2; ++k) {
            const RunOutcome o = run_case(c, run, -1);
            if (!o.finished) throw std::runtime_error(name + ": a run to the end did not finish");
            lengths.push_back(o.length_ms);
            if (o.pending_from >= 0) {
                window_from = window_from < 0 ? o.pending_from : std::min(window_from, o.pending_from);
                window_to = std::max(window_to, o.pending_to);
            }
            const json board = board_of(read_state(run, c.pid));
            if (std::find(c.after.begin(), c.after.end(), board) == c.after.end()) c.after.push_back(board);
            t.add(check_files(c, run), "run to the end");
            for (const auto& left : leftovers(run, c.pid)) t.add({{"leftover", left}}, "run to the end");
        }
        const double length = (lengths[0] + lengths[1]) / 2;

        // Half the kills anywhere in the operation, half while it has files
        // half moved (its records are there), where most can go wrong.
        std::uniform_real_distribution<double> when(0.0, length * 1.1);
        const double margin = std::max(0.05, 0.1 * (window_to - window_from));
        std::uniform_real_distribution<double> in_window(std::max(0.0, window_from - margin), window_to + margin);
        for (int attempt = 0; t.kills < s.kills && attempt < s.kills * 3; ++attempt) {
            const double delay = window_from >= 0 && attempt % 2 == 1 ? in_window(rng) : when(rng);
            const RunOutcome o = run_case(c, run, delay);
            if (o.finished) {
                ++t.late;
                continue;
            }
            ++t.kills;
            ++t.spread[std::min(9, static_cast<int>(10 * delay / length))];
            if (!pending_records(run, c.pid).empty()) ++t.recovered;
            char where[96];
            std::snprintf(where, sizeof where, "kill at %.3f ms", delay);
            t.add(reopen_and_check(c, run), where);
        }

        // A full disk: files may grow to a random size (log-uniform from 16
        // bytes to twice the largest file the project holds).
        std::uintmax_t largest = 1 << 16;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(c.tpl, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file(ec)) largest = std::max(largest, it->file_size(ec));
        std::uniform_real_distribution<double> size_log(std::log(16.0), std::log(2.0 * static_cast<double>(largest)));
        for (int k = 0; k < s.disk; ++k) {
            const auto limit = static_cast<long long>(std::exp(size_log(rng)));
            char where[96];
            std::snprintf(where, sizeof where, "files limited to %lld bytes", limit);
            const RunOutcome o = run_case(c, run, -1, limit);
            ++t.disk_runs;
            if (!o.finished) {
                t.add({{"crash", "the operation did not end cleanly"}}, where);
                continue;
            }
            const json result = read_json(run.root / "result.json");
            std::string message;
            if (result.is_object() && result.contains("error")) message = result["error"].dump();
            if (result.is_object() && result.contains("fault")) message = result["fault"].dump();
            if (!message.empty()) {
                ++t.disk_failed;
                if (!clear_message(json::parse(message).get<std::string>()))
                    t.add({{"message", "unclear message: " + message}}, where);
            }
            std::vector<Violation> now = check_files(c, run);
            for (auto& v : now) v.detail = "before opening again: " + v.detail;
            for (const auto& p : pending_records(run, c.pid)) now.push_back({"leftover", "before opening again: " + p});
            t.add(now, where);
            t.add(reopen_and_check(c, run), where);
        }
        print_tally(c, t, length, window_from, window_to);
        total += t.violations;
    }
    std::printf("crash harness: %d violations (seed %llu)\n", total, static_cast<unsigned long long>(s.seed));
    return total == 0 ? 0 : 1;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) out.push_back(part);
    return out;
}

}  // namespace

}  // namespace ostrel::crash

int main(int argc, char** argv) {
    using namespace ostrel::crash;
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() >= 2 && args[0] == "--child")
            return child_main(args[1], args.size() >= 3 ? std::stoll(args[2]) : -1);
        if (args.size() == 3 && args[0] == "--open") return open_main(args[1], args[2]);
        Settings s;
        s.seed = std::random_device{}();
        s.ops = case_names();
        if (const char* env = std::getenv("OSTREL_CRASH_SEED")) s.seed = std::stoull(env);
        for (size_t i = 0; i + 1 < args.size(); i += 2) {
            if (args[i] == "--kills") s.kills = std::stoi(args[i + 1]);
            else if (args[i] == "--full-disk") s.disk = std::stoi(args[i + 1]);
            else if (args[i] == "--seed") s.seed = std::stoull(args[i + 1]);
            else if (args[i] == "--ops") s.ops = split_list(args[i + 1]);
            else throw std::invalid_argument("unknown option " + args[i]);
        }
        return controller(s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "crash harness: %s\n", e.what());
        return 2;
    }
}
