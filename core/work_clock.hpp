#pragma once
// Progress and time left of a run whose parts have a known relative cost
// (all phases of an analysis, each clip weighted by what it is expected to
// cost): the share of the work done, and the time left at the pace so far.
#include <chrono>
#include <mutex>
#include <optional>

#include "core/clip_facts.hpp"

namespace ostrel::core {

class WorkClock {
public:
    using Clock = std::chrono::steady_clock;
    explicit WorkClock(double total_work, Clock::time_point start = Clock::now());
    // Records finished work (thread-safe).
    void add(double work);
    // Replaces the total when the parts' costs have become known. The pace
    // is measured from then on: the work before it (reading headers, quick
    // and only guessed at) tells little about the time the rest takes.
    void set_total(double total_work, Clock::time_point now = Clock::now());
    // Done work divided by all of it, 0 to 1.
    double fraction() const;
    // Seconds left: the time since the pace was last set scaled by the work
    // left over the work done since; nothing until a first part (at least
    // 1 % of the work) is done.
    std::optional<double> seconds_left(Clock::time_point now = Clock::now()) const;

private:
    mutable std::mutex m_;
    Clock::time_point start_;
    double total_, done_ = 0;
    double paced_from_ = 0;  // work done when the pace was last set
};

// The relative costs of the parts of an analysis, in milliseconds of one
// core as measured here (bench_fingerprint prints the time of each phase):
// reading a clip costs a start (an ffmpeg run's is large, the frame
// decoder's small) plus its decoding, which goes with the picture area
// times the length and, far more on clips of many bytes per picture, with
// the bytes to decode (the two together account for 99 % of the decoding
// times of clips of the same size and length whose content differs); each
// sampled frame is described.
inline constexpr double COST_READ_HEADER = 3;      // per clip, in process
inline constexpr double COST_RUN_START = 80;       // per ffmpeg run
inline constexpr double COST_CLIP_OPEN = 5;        // per clip given to the frame decoder
inline constexpr double COST_DECODE_PER_PIXEL_SECOND = 2.5e-5;
inline constexpr double COST_DECODE_PER_BYTE = 9.6e-5;
inline constexpr double COST_BYTES_PER_PIXEL_SECOND = 0.1;  // taken when a file's size is unknown
inline constexpr double COST_DESCRIBE_PER_FRAME = 6;
inline constexpr double COST_GROUP_PER_PAIR = 2e-4;  // similarity and linkage, per pair of clips

// The expected cost of sampling a clip with these facts (a middling clip
// when its header told nothing).
double clip_cost(const ClipFacts& facts);

}  // namespace ostrel::core
