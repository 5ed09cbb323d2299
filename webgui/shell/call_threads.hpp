#pragma once
// The threads of the server's page calls: an analysis can take minutes, so
// each call runs on a thread of its own; finished ones are joined as new
// ones start, and all of them when the server stops.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>

namespace ostrel {

// Threads of page calls; each call gets one, and all are joined at the end.
class CallThreads {
public:
    // False when the server is stopping and takes no new call.
    bool spawn(std::function<void()> fn) {
        std::lock_guard<std::mutex> hold(m_);
        if (stopping_) return false;
        for (auto it = slots_.begin(); it != slots_.end();) {
            if (it->done) {
                it->thread.join();
                it = slots_.erase(it);
            } else {
                ++it;
            }
        }
        slots_.emplace_back();
        auto slot = std::prev(slots_.end());
        slot->thread = std::thread([this, slot, fn = std::move(fn)] {
            fn();
            std::lock_guard<std::mutex> done_hold(m_);
            slot->done = true;
            cv_.notify_all();
        });
        return true;
    }

    void join_all() {
        std::unique_lock<std::mutex> hold(m_);
        stopping_ = true;
        cv_.wait(hold, [&] {
            return std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.done; });
        });
        for (auto& s : slots_) s.thread.join();
        slots_.clear();
    }

private:
    struct Slot {
        std::thread thread;
        bool done = false;
    };
    std::mutex m_;
    std::condition_variable cv_;
    std::list<Slot> slots_;
    bool stopping_ = false;
};

}  // namespace ostrel
