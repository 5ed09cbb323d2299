// Child processes: argument vectors passed verbatim, both streams captured
// without deadlock, timeouts and cancellation that kill the child.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "core/process.hpp"

using namespace ostrel::core;
using namespace std::chrono_literals;

TEST(Process, CapturesBothStreamsAndExitCode) {
    auto r = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.cancelled);
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
    // The printf program repeats its format for each argument, so each one comes out on a line of
    // its own. The empty last argument must still be passed on: it makes the final bare newline.
    auto r = run_process({"printf", "%s\\n", "a b", "$(echo no)", ";rm -rf x", "'\"", ""});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "a b\n$(echo no)\n;rm -rf x\n'\"\n\n");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far more than a pipe buffer on each stream, the second written while
    // nobody would read the first if the streams were read one after another.
    auto r = run_process({"sh", "-c", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; head -c 1000 /dev/zero >&2"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), 2000000u);
    // Both writes to this stream count, 3,000,000 and 1,000 bytes, so what comes after the output
    // on the other stream must be read too.
    EXPECT_EQ(r.err.size(), 3001000u);
}

TEST(Process, DiscardedStreamsAreNotCaptured) {
    ProcessOptions o;
    o.capture_out = false;
    o.capture_err = false;
    auto r = run_process({"sh", "-c", "echo out; echo err >&2"}, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.empty());
}

TEST(Process, SignalDeathGives128PlusSignal) {
    // The shell sends the signal to itself, as $$ is its own process id; SIGTERM is 15.
    auto r = run_process({"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(r.exit_code, 128 + 15);
}

TEST(Process, ReturnsWhenChildEndsEvenIfAGrandchildHoldsThePipes) {
    auto t0 = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipe and keeps it open for 3 seconds. Reading until
    // end of file would take that long and break the 2-second limit below.
    auto r = run_process({"sh", "-c", "sleep 3 & echo started"});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "started\n");
}

TEST(Process, TimeoutKillsTheChild) {
    ProcessOptions o;
    o.timeout = 200ms;
    auto t0 = std::chrono::steady_clock::now();
    // With exec the sleep takes over the shell's process, so the direct child is the one that has
    // to be killed.
    auto r = run_process({"sh", "-c", "echo before; exec sleep 30"}, o);
    // A wide margin for slow machines that is still well under the 30 seconds of an undisturbed
    // run.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, 128 + 9);
    // Output written before the kill is kept.
    EXPECT_EQ(r.out, "before\n");
}

// A child that stops bringing anything is stopped after the idle limit,
// however long its whole run may take; one that keeps talking is not.
TEST(Process, IdleTimeoutStopsAChildThatStalls) {
    ProcessOptions o;
    o.idle_timeout = 300ms;
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_process({"sh", "-c", "echo before; exec sleep 30"}, o);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.out, "before\n");
    r = run_process({"sh", "-c", "for i in 1 2 3 4 5 6 7 8; do echo $i; sleep 0.1; done"}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "1\n2\n3\n4\n5\n6\n7\n8\n");
}

TEST(Process, CancelKillsTheChild) {
    std::atomic<bool> cancel{false};
    ProcessOptions o;
    // The options hold only a pointer, so the flag must live until run_process returns.
    o.cancel = &cancel;
    std::thread t([&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_process({"sleep", "30"}, o);
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.exit_code, 128 + 9);
}

// True once `pid` has ended (gone, or a zombie waiting for its new parent).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No stat file or an empty one means the process is gone.
    if (!std::getline(stat, line)) return true;
    // The program name stands in brackets and may itself hold spaces or brackets, so the last one
    // is searched for. The state letter is two characters further on: in "12 (sleep) Z 1" that is
    // the Z.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Process, CancelAndTimeoutStopWhatTheChildStarted) {
    for (const bool by_cancel : {true, false}) {
        SCOPED_TRACE(by_cancel ? "cancel" : "timeout");
        std::atomic<bool> cancel{false};
        ProcessOptions o;
        // In the timeout round the flag is not handed over, so the thread still sets it but only
        // the time limit can end the run.
        if (by_cancel) o.cancel = &cancel;
        else o.timeout = 300ms;
        std::thread t([&] {
            std::this_thread::sleep_for(300ms);
            cancel = true;
        });
        // A shell that starts a helper and waits for it, like a tool that runs another.
        const auto r = run_process({"sh", "-c", "sleep 30 & echo $!; wait"}, o);
        t.join();
        EXPECT_TRUE(by_cancel ? r.cancelled : r.timed_out);
        // stol stops at the newline after the number.
        const pid_t helper = static_cast<pid_t>(std::stol(r.out));
        bool gone = false;
        // The helper may take a moment to disappear, so it is polled for up to 100 times 20 ms,
        // about 2 seconds. The assignment inside the condition keeps the last answer for the check
        // below.
        for (int i = 0; i < 100 && !(gone = ended(helper)); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(gone) << "the helper " << helper << " still runs";
        // Keeps a failed test from leaving a sleep running for the rest of its 30 seconds.
        if (!gone) ::kill(helper, SIGKILL);
    }
}

TEST(Process, MissingProgramThrowsSystemError) {
    // A path with a slash is tried as it stands, while the bare name on the next line is looked up
    // on PATH. Both must throw and not come back as an exit code.
    EXPECT_THROW(run_process({"/nonexistent/ostrel-no-such-tool"}), std::system_error);
    EXPECT_THROW(run_process({"ostrel-no-such-tool-on-path"}), std::system_error);
    // An empty argument vector names no program and must give the same kind of error.
    EXPECT_THROW(run_process({}), std::system_error);
}
