/*
 * Turns clips into fixed-size fingerprints: each sampled frame becomes a vector, and the vectors
 * are averaged over time segments. descriptor_request settles the sampling, for_each_frame
 * delivers the pictures, read_clip_frames gathers vectors, detail points, sketch and quality from
 * the same frames, and condense_frames does the averaging. build_fingerprints runs this chain for
 * many clips on worker threads that share one mutex-guarded queue position, and each clip's
 * outcome goes to a slot of its own. The result lists are put together after the threads have
 * joined.
 */
#include "core/fingerprint.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "core/clip_facts.hpp"
#include "core/discovery.hpp"
#include "core/errors.hpp"
#include "core/features/detail_points.hpp"
#include "core/features/extractor.hpp"

namespace ostrel::core {

namespace {

const char* const NO_FRAMES_MESSAGE = "没有画面";

}  // namespace

std::vector<float> _image_feature_vector(const fs::path& image_path) {
    return default_extractor().describe(image_path);
}

SampleRequest descriptor_request(std::optional<std::pair<long long, long long>> frame_size, int fps, int threads,
                                 const std::atomic<bool>* cancel) {
    SampleRequest req;
    req.fps = fps;
    req.threads = threads;
    req.cancel = cancel;
    // The bounds come before the casts, so a 64-bit size from a header cannot be cut down to a
    // wrong int. A size that is absent, zero, negative or above 16384 leaves req.size unset, and
    // the frames then come unscaled.
    if (frame_size && frame_size->first > 0 && frame_size->second > 0 && frame_size->first <= 16384 &&
        frame_size->second <= 16384) {
        const int w = static_cast<int>(frame_size->first), h = static_cast<int>(frame_size->second);
        const auto wanted = default_extractor().frame_size_for(w, h);
        // A size equal to the clip's own is left unset too, which makes frame_filter leave out its
        // scale step.
        if (wanted != std::pair<int, int>{w, h}) req.size = wanted;
    }
    return req;
}

SampleRequest descriptor_request(const fs::path& video_path, int fps, int threads, const std::atomic<bool>* cancel) {
    return descriptor_request(frame_size_here(video_path, cancel), fps, threads, cancel);
}

SampleRequest descriptor_request(const ClipFacts& facts, int fps, int threads, const std::atomic<bool>* cancel) {
    return descriptor_request(facts.probed ? std::optional<std::pair<long long, long long>>({facts.width, facts.height})
                                           : std::nullopt,
                              fps, threads, cancel);
}

std::optional<int> foreseen_frames(const ClipFacts& facts, int fps) {
    // Written as !(duration > 0) so that NaN is turned away as well. Returning nothing matters:
    // expected_frame_count would answer 1, and DetailKeeper would then pick its frames for a
    // one-frame clip instead of thinning as it goes.
    if (!facts.probed || !(facts.duration > 0)) return std::nullopt;
    return expected_frame_count(facts.duration, fps);
}

std::vector<std::vector<float>> extract_frame_vectors(const fs::path& video_path, const SampleRequest& req) {
    const FrameExtractor& ex = default_extractor();
    std::vector<std::vector<float>> frames;
    for_each_frame(video_path, req, [&](const features::RgbImage& img) { frames.push_back(ex.describe_rgb(img)); });
    return frames;
}

namespace {

// The detail each frame leaves while a clip is read, until the frame count
// tells which frames keep their points. With the count foretold only those
// frames keep it; otherwise every frame does, and on a long clip every
// other one is let go each time the store fills, so it stays small.
class DetailKeeper {
public:
    explicit DetailKeeper(std::optional<int> expected) {
        // A missing or non-positive count leaves wanted_ empty, which puts slot into its thinning
        // mode.
        if (expected && *expected > 0) wanted_ = detail_frames(*expected);
    }
    // Where frame `index` keeps its detail, or nothing.
    features::FrameDetail* slot(int index) {
        if (wanted_) {
            // If two detail frames share an index, the first match returns, so the frame gets one
            // entry and points finds that entry for both.
            for (int f = 0; f < DETAIL_FRAMES; ++f)
                if ((*wanted_)[size_t(f)] == index) return &kept_.emplace_back(index, features::FrameDetail{}).second;
            return nullptr;
        }
        if (index % stride_ != 0) return nullptr;
        // At stride 1 the entries 0 to 255 fill the store. Frame 256 then drops the odd ones,
        // leaving 128, and doubles the stride to 2; the next thinning comes at frame 512 and
        // leaves multiples of 4.
        if (kept_.size() >= CAP) {
            // Erasing moves entries within the deque, so a pointer returned by an earlier call is
            // no longer good after this; a caller has to fill its slot before asking for the next.
            std::erase_if(kept_, [&](const auto& k) { return k.first % (2 * stride_) != 0; });
            stride_ *= 2;
            if (index % stride_ != 0) return nullptr;
        }
        return &kept_.emplace_back(index, features::FrameDetail{}).second;
    }
    // The points of the frames nearest the detail frames of a clip of n.
    std::optional<ClipPoints> points(const FrameExtractor& ex, int n) const {
        // On an empty store min_element would return end(), which must not be dereferenced below.
        if (kept_.empty() || n < 1) return std::nullopt;
        ClipPoints out;
        // The targets are worked out again from n, the frames that really came, since the foretold
        // count can be off; taking the nearest kept entry makes up for the difference.
        const auto want = detail_frames(n);
        for (int f = 0; f < DETAIL_FRAMES; ++f) {
            // Entries lie in frame order and min_element returns the first of equals, so a tie
            // goes to the earlier frame: with 4 and 6 kept and 5 wanted, 4 is taken.
            const auto near = std::min_element(kept_.begin(), kept_.end(), [&](const auto& a, const auto& b) {
                return std::abs(a.first - want[size_t(f)]) < std::abs(b.first - want[size_t(f)]);
            });
            auto p = ex.detail_points(near->second);
            // All or nothing: one frame without points leaves the whole clip without ClipPoints.
            if (!p) return std::nullopt;
            out.frames[size_t(f)] = std::move(*p);
        }
        return out;
    }

private:
    static constexpr size_t CAP = 256;
    std::optional<std::array<int, DETAIL_FRAMES>> wanted_;
    // Distance between kept indexes while the count is unknown: a power of two, and each index
    // kept in that mode is a multiple of it.
    int stride_ = 1;
    std::deque<std::pair<int, features::FrameDetail>> kept_;  // stable addresses while frames arrive
};

}  // namespace

ClipFrames read_clip_frames(const fs::path& video_path, const SampleRequest& req, std::optional<int> expected) {
    const FrameExtractor& ex = default_extractor();
    ClipFrames out;
    DetailKeeper keeper(expected);
    SketchBuilder sketch;
    QualityMeter meter;
    for_each_frame(video_path, req, [&](const features::RgbImage& img) {
        // The vector count is read before push_back adds to it, so it is this frame's 0-based
        // index.
        out.vectors.push_back(ex.describe_rgb(img, keeper.slot(static_cast<int>(out.vectors.size()))));
        sketch.add(img);
        meter.add(img);
    });
    // Has to wait until the run is over, because the choice of detail frames depends on the final
    // count.
    out.points = keeper.points(ex, static_cast<int>(out.vectors.size()));
    out.sketch = sketch.finish();
    out.quality = meter.result();
    return out;
}

std::vector<std::vector<float>> extract_frame_vectors(const fs::path& video_path, int fps,
                                                      const std::atomic<bool>* cancel) {
    return extract_frame_vectors(video_path, descriptor_request(video_path, fps, 0, cancel));
}

Fingerprint condense_frames(const std::vector<std::vector<float>>& frames, int segments) {
    if (frames.empty()) throw ValueError(NO_FRAMES_MESSAGE);
    if (segments < 1) throw ValueError("segments 必须至少为 1");
    const long n = static_cast<long>(frames.size());
    const long d = static_cast<long>(frames[0].size());
    for (const auto& f : frames)
        if (static_cast<long>(f.size()) != d) throw RuntimeError("帧特征向量的长度不一致");

    // No more segments are averaged than there are frames, so each gets at least one and count is
    // never 0. Eight frames over 3 segments give the ranges 0-2, 2-5 and 5-8, upper ends excluded:
    // means of 2, 3 and 3 frames.
    const long k = std::min<long>(segments, n);
    Fingerprint fp(segments, d);
    // Sums are held in double and rounded to float once, after the division, which keeps the
    // rounding error small on long clips.
    std::vector<double> sum(static_cast<size_t>(d));
    for (long s = 0; s < k; ++s) {
        // Integer bounds: later segments take the extra frames.
        const long lo = s * n / k, hi = (s + 1) * n / k;
        std::fill(sum.begin(), sum.end(), 0.0);
        for (long f = lo; f < hi; ++f) {
            const auto& v = frames[static_cast<size_t>(f)];
            for (long j = 0; j < d; ++j) sum[static_cast<size_t>(j)] += v[static_cast<size_t>(j)];
        }
        const double count = static_cast<double>(hi - lo);
        for (long j = 0; j < d; ++j) fp(s, j) = static_cast<float>(sum[static_cast<size_t>(j)] / count);
    }
    // A clip with fewer frames than segments repeats its last mean, so the shape stays segments x
    // d: two frames over 3 segments give the rows 0, 1 and 1 again.
    for (long s = k; s < segments; ++s) fp.row(s) = fp.row(k - 1);
    return fp;
}

std::pair<Fingerprint, int> compute_fingerprint(const fs::path& video_path, const SampleRequest& req, int segments) {
    const auto frames = extract_frame_vectors(video_path, req);
    Fingerprint fp = condense_frames(frames, segments);
    return {std::move(fp), static_cast<int>(frames.size())};
}

std::pair<Fingerprint, int> compute_fingerprint(const fs::path& video_path, int fps, int segments,
                                                const std::atomic<bool>* cancel) {
    return compute_fingerprint(video_path, descriptor_request(video_path, fps, 0, cancel), segments);
}

BuildResult build_fingerprints(const std::vector<fs::path>& video_paths, int fps,
                               const ProgressCallback& on_progress, int jobs,
                               const std::atomic<bool>* cancel, const ProgressCallback& on_finished) {
    const int total = static_cast<int>(video_paths.size());
    if (jobs <= 0) jobs = available_cores();
    // An empty list still gives one worker, which finds nothing to take and returns; asking for
    // more jobs than clips starts no idle threads.
    const int workers = std::max(1, std::min(jobs, total));
    const int threads = ffmpeg_threads_for(workers);

    // One slot per clip, filled by whichever worker took it, so the lists
    // come out in input order whatever the finishing order.
    struct Done {
        VideoInfo info;
        std::optional<ClipPoints> points;
        std::optional<ClipQuality> quality;
        ClipFacts facts;
        ClipSketch sketch;
    };
    using Outcome = std::variant<std::monostate, Done, std::string>;
    // A slot left at monostate is a clip that was not taken or was stopped part way, and it goes
    // to neither result list. The slots need no lock: each index is handed out once, and they are
    // read after the join.
    std::vector<Outcome> outcomes(static_cast<size_t>(total));
    // Guards next, stop, cancelled, the first error and both callbacks. A slow callback therefore
    // holds up workers that want to take or report a clip, and a callback must not wait for
    // another clip to be reported.
    std::mutex mu;
    int next = 0;
    bool stop = false, cancelled = false;
    std::exception_ptr first_error;
    int first_error_index = total;
    // Called in a handler with `mu` held: stops the workers and keeps the
    // error of the earliest clip, which is the one rethrown.
    const auto keep_error = [&](int at) {
        stop = true;
        // Workers can fail out of order: if index 5 fails and index 2, still running, fails later,
        // the error of index 2 takes its place.
        if (at < first_error_index) {
            first_error = std::current_exception();
            first_error_index = at;
        }
    };

    auto work = [&] {
        for (;;) {
            int i;
            {
                // Taking a clip and announcing it happen under one lock, so
                // progress calls are serialised and in input order.
                std::lock_guard lock(mu);
                // stop is looked at between clips, so work already running on other threads goes
                // on to its end before the batch returns.
                if (stop || next >= total) return;
                if (cancel && cancel->load()) {
                    cancelled = true;
                    return;
                }
                i = next++;
                if (on_progress) {
                    try {
                        on_progress(i + 1, total, video_paths[static_cast<size_t>(i)]);
                    } catch (...) {
                        keep_error(i);
                        return;
                    }
                }
            }
            const fs::path& path = video_paths[static_cast<size_t>(i)];
            Outcome out;
            try {
                // The header tells the frame size ffmpeg scales to and which
                // frames keep their detail.
                const ClipFacts facts = read_clip_facts_here(path, "", cancel);
                ClipFrames frames =
                    read_clip_frames(path, descriptor_request(facts, fps, threads, cancel), foreseen_frames(facts, fps));
                frames.sketch.duration = facts.probed ? facts.duration : 0;
                Fingerprint fp = condense_frames(frames.vectors, SEGMENTS);
                out = Done{VideoInfo{path, std::move(fp), static_cast<int>(frames.vectors.size())},
                           std::move(frames.points), std::move(frames.quality), facts, std::move(frames.sketch)};
            } catch (const ClipError& e) {
                // The message becomes the clip's entry in failed, and the worker goes on to
                // on_finished and its next clip.
                out = std::string(e.what());
            } catch (const std::system_error& e) {
                std::lock_guard lock(mu);
                // throw_cancelled in the sampling raises this code; a system error with another
                // code ends the batch.
                if (e.code() == std::errc::operation_canceled) {
                    cancelled = true;  // the clip under way was stopped; it is in neither list
                    return;
                }
                keep_error(i);
                return;
            } catch (...) {
                std::lock_guard lock(mu);
                keep_error(i);
                return;
            }
            outcomes[static_cast<size_t>(i)] = std::move(out);
            // Comes in finishing order, so with several workers the positions passed can go back,
            // unlike those of on_progress.
            if (on_finished) {
                std::lock_guard lock(mu);
                try {
                    on_finished(i + 1, total, path);
                } catch (...) {
                    keep_error(i);
                    return;
                }
            }
        }
    };

    if (workers == 1) {
        work();
    } else {
        std::vector<std::jthread> pool;
        pool.reserve(static_cast<size_t>(workers));
        // Each thread gets a copy of the lambda, but its captures are references, so the workers
        // share one queue position and one stop flag.
        for (int w = 0; w < workers; ++w) pool.emplace_back(work);
    }  // the pool joins here
    // After the join no worker is left, so the shared state can be read without the lock. An error
    // outranks a cancel, and the outcomes gathered so far are dropped.
    if (first_error) std::rethrow_exception(first_error);

    BuildResult result;
    result.cancelled = cancelled;
    for (int i = 0; i < total; ++i) {
        auto& o = outcomes[static_cast<size_t>(i)];
        // The five lists are extended together here, which keeps entry i of each about the same
        // clip.
        if (auto* done = std::get_if<Done>(&o)) {
            result.infos.push_back(std::move(done->info));
            result.points.push_back(std::move(done->points));
            result.quality.push_back(std::move(done->quality));
            result.facts.push_back(std::move(done->facts));
            result.sketches.push_back(std::move(done->sketch));
        }
        else if (auto* msg = std::get_if<std::string>(&o))
            result.failed.emplace_back(video_paths[static_cast<size_t>(i)], std::move(*msg));
    }
    return result;
}

}  // namespace ostrel::core
