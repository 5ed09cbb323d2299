/*
 * Turns finished work into a share done and a time left, all state behind one mutex so threads can
 * share a clock. Only ratios of work are used, so the unit is free as long as the total and the
 * added parts agree; clip_cost gives a clip's weight.
 */
#include "core/work_clock.hpp"

#include "core/frame_sampling.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::core {

WorkClock::WorkClock(double total_work, Clock::time_point start) : start_(start), total_(std::max(total_work, 1e-9)) {}

void WorkClock::add(double work) {
    std::lock_guard<std::mutex> hold(m_);
    done_ = std::min(total_, done_ + std::max(0.0, work));
}

void WorkClock::set_total(double total_work, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(m_);
    // Never below the work already done, so fraction() stays at most 1 and the work left is not
    // negative.
    total_ = std::max({total_work, done_, 1e-9});
    start_ = now;
    paced_from_ = done_;
}

double WorkClock::fraction() const {
    std::lock_guard<std::mutex> hold(m_);
    return done_ / total_;
}

std::optional<double> WorkClock::seconds_left(Clock::time_point now) const {
    std::lock_guard<std::mutex> hold(m_);
    const double paced = done_ - paced_from_;
    if (paced < 0.01 * total_ || paced <= 0) return std::nullopt;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // With total 200, paced from 50 and 100 done after 30 s: 30 * 100 / 50 = 60 s left.
    return std::max(0.0, elapsed) * (total_ - done_) / paced;
}

double clip_cost(const ClipFacts& facts) {
    double seconds = facts.duration > 0 && std::isfinite(facts.duration) ? facts.duration : 8.0;
    double pixels = facts.width > 0 && facts.height > 0 ? double(facts.width) * double(facts.height) : 640.0 * 360.0;
    const double start = decoder_program() ? COST_CLIP_OPEN : COST_RUN_START;
    const double bytes = facts.bytes > 0 ? double(facts.bytes) : COST_BYTES_PER_PIXEL_SECOND * pixels * seconds;
    // With no facts known: 184320 bytes cost about 17.7 and 8 s cost 94.1, plus the start.
    return start + COST_DECODE_PER_BYTE * bytes + seconds * (COST_DESCRIBE_PER_FRAME + COST_DECODE_PER_PIXEL_SECOND * pixels);
}

}  // namespace ostrel::core
