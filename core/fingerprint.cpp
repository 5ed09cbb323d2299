/*
 * Turns video clips into small matrices that can be compared. ffmpeg writes sampled frames as
 * images into a temporary folder, the default extractor describes each one as a vector, and the
 * vectors are averaged over consecutive time segments, one matrix row each. The batch function
 * runs this chain on worker threads that draw clip indexes from a shared counter under a mutex and
 * store each outcome in the clip's own slot. A clip's own error becomes a message in the result,
 * while other errors stop further clips from being taken and are rethrown once the workers have
 * ended.
 */
#include "core/fingerprint.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "core/discovery.hpp"
#include "core/errors.hpp"
#include "core/features/extractor.hpp"
#include "core/process.hpp"

namespace ostrel::core {

namespace {

const char* const NO_FRAMES_MESSAGE = "没有画面";

// A fresh folder in the system's temporary area, removed with everything in
// it when the object goes, whichever way the operation ends.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix) {
        // mkdtemp overwrites the six X characters in place, so it needs this writable string,
        // which afterwards holds the real folder name.
        std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
        path_ = tmpl;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ec;
        // The error_code form is used because an exception must not leave a destructor; a failed
        // removal is ignored.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Bytes as UTF-8 with every byte that is not part of a valid sequence
// dropped, then white space removed from both ends.
std::string clean_utf8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        size_t len = 0;
        // Some lead bytes narrow this range to shut out overlong forms, surrogates and values
        // above U+10FFFF. E0 80 80, for instance, fails because E0 needs a second byte of at least
        // A0.
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        // A length of 0 marks a byte that cannot lead a sequence; a sequence cut off by the end of
        // the input fails too. In "a", E2, 82, "b" the third byte of the sequence is wrong, so E2
        // is dropped, then 82 on its own, leaving "ab".
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const unsigned b = s[i + k];
            ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        }
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            ++i;  // drop the byte that cannot start or continue a sequence
        }
    }
    auto space = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r') || (ch >= '\x1c' && ch <= '\x1f'); };
    size_t a = 0, b = out.size();
    while (a < b && space(out[a])) ++a;
    while (b > a && space(out[b - 1])) --b;
    // Text made only of white space ends with a equal to b and gives an empty string.
    return out.substr(a, b - a);
}

// A short reason for a clip ffmpeg could not read, from what it wrote.
std::string ffmpeg_failure_reason(const std::string& err) {
    // The order of the tests decides when the output holds several messages: a missing picture
    // stream wins over invalid data, and unknown text falls through to the general reason.
    auto says = [&](const char* text) { return err.find(text) != std::string::npos; };
    if (says("does not contain any stream") || says("matches no streams") || says("Output file is empty"))
        return CLIP_NO_PICTURE;
    if (says("Invalid data found") || says("moov atom not found") || says("could not find codec parameters"))
        return CLIP_NOT_VIDEO;
    return CLIP_CANNOT_OPEN;
}

// Uses the error code that build_fingerprints looks for to tell a cancellation from other system
// errors.
[[noreturn]] void throw_cancelled() {
    throw std::system_error(std::make_error_code(std::errc::operation_canceled), "已取消");
}

}  // namespace

std::vector<float> _image_feature_vector(const fs::path& image_path) {
    return default_extractor().describe(image_path);
}

std::vector<std::vector<float>> extract_frame_vectors(const fs::path& video_path, int fps,
                                                      const std::atomic<bool>* cancel) {
    // Only a regular file known to have size 0 is rejected here. A missing path or a failed size
    // query goes on to ffmpeg, whose output then supplies the reason.
    std::error_code size_ec;
    if (fs::is_regular_file(video_path, size_ec) && fs::file_size(video_path, size_ec) == 0 && !size_ec)
        throw ValueError(CLIP_EMPTY);
    // Lives until the function returns, so the images exist while they are described and vanish on
    // every exit, including exceptions.
    TempFolder tmp("frames_");
    const std::string ffmpeg = _find_ffmpeg();
    const std::vector<std::string> argv = {
        ffmpeg, "-y", "-i", video_path.string(), "-vf", "fps=" + std::to_string(fps), "-qscale:v", "2",
        "-hide_banner", "-loglevel", "error", (tmp.path() / "frame_%05d.jpg").string()};
    ProcessOptions opts;
    opts.cancel = cancel;
    const ProcessResult r = run_process(argv, opts);
    // Tested before the exit code, so that a stopped run is not reported as an unreadable clip.
    if (r.cancelled) throw_cancelled();
    if (r.exit_code != 0) throw RuntimeError(ffmpeg_failure_reason(clean_utf8(r.err)));

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
        std::string name = e.path().filename().string();
        if (name.starts_with("frame_") && name.ends_with(".jpg")) names.push_back(std::move(name));
    }
    // Folder iteration has no defined order. The zero-padded numbers make text order the time
    // order, as frame_00002 sorts before frame_00010.
    std::sort(names.begin(), names.end());

    std::vector<std::vector<float>> frames;
    frames.reserve(names.size());
    for (const auto& name : names) {
        // Checked between images, so a cancellation need not wait for the rest of the clip to be
        // described.
        if (cancel && cancel->load()) throw_cancelled();
        frames.push_back(_image_feature_vector(tmp.path() / name));
    }
    return frames;
}

// Averages consecutive runs of frames into a matrix that has segments rows even for very short
// clips. All vectors must have the length of the first, since the sums index them without further
// checks.
Fingerprint condense_frames(const std::vector<std::vector<float>>& frames, int segments) {
    if (frames.empty()) throw ValueError(NO_FRAMES_MESSAGE);
    if (segments < 1) throw ValueError("segments 必须至少为 1");
    const long n = static_cast<long>(frames.size());
    const long d = static_cast<long>(frames[0].size());
    for (const auto& f : frames)
        if (static_cast<long>(f.size()) != d) throw RuntimeError("帧特征向量的长度不一致");

    // Never more segments than frames, so each averaged range below holds at least one frame and
    // the division by count is never by zero.
    const long k = std::min<long>(segments, n);
    Fingerprint fp(segments, d);
    // Sums are kept in double to limit rounding error over long clips, and narrowed to float only
    // after the division.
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
    // A clip with fewer frames than segments repeats its last mean: 2 frames and 3 segments make
    // row 2 a copy of row 1. Eigen does not initialise the matrix, so these rows must be filled.
    for (long s = k; s < segments; ++s) fp.row(s) = fp.row(k - 1);
    return fp;
}

std::pair<Fingerprint, int> compute_fingerprint(const fs::path& video_path, int fps, int segments,
                                                const std::atomic<bool>* cancel) {
    const auto frames = extract_frame_vectors(video_path, fps, cancel);
    Fingerprint fp = condense_frames(frames, segments);
    return {std::move(fp), static_cast<int>(frames.size())};
}

BuildResult build_fingerprints(const std::vector<fs::path>& video_paths, int fps,
                               const ProgressCallback& on_progress, int jobs,
                               const std::atomic<bool>* cancel) {
    const int total = static_cast<int>(video_paths.size());
    // hardware_concurrency may return 0 when the number is unknown, hence the minimum of 1.
    if (jobs <= 0) jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // An empty list still gives one worker, which finds nothing to take and returns at once.
    const int workers = std::max(1, std::min(jobs, total));

    // One slot per clip, filled by whichever worker took it, so the lists
    // come out in input order whatever the finishing order.
    using Outcome = std::variant<std::monostate, VideoInfo, std::string>;
    // A slot left at monostate means the clip was never started or was stopped midway, and it then
    // appears in neither list.
    std::vector<Outcome> outcomes(static_cast<size_t>(total));
    std::mutex mu;
    // This counter, the flags and the error fields below are shared by the workers and changed
    // only while mu is held.
    int next = 0;
    bool stop = false, cancelled = false;
    std::exception_ptr first_error;
    // Starts above every valid index, so the first error reported is always recorded.
    int first_error_index = total;

    auto work = [&] {
        for (;;) {
            int i;
            {
                // Taking a clip and announcing it happen under one lock, so
                // progress calls are serialised and in input order.
                std::lock_guard lock(mu);
                if (stop || next >= total) return;
                // Comes after the test for remaining clips, so a request that arrives once all
                // clips are taken does not by itself mark the result as cancelled.
                if (cancel && cancel->load()) {
                    cancelled = true;
                    return;
                }
                i = next++;
                // The callback runs with the lock held, so a slow one delays every worker that
                // wants its next clip.
                if (on_progress) {
                    // An exception leaving a thread's function would terminate the program, so it
                    // is stored and rethrown by the calling thread.
                    try {
                        on_progress(i + 1, total, video_paths[static_cast<size_t>(i)]);
                    } catch (...) {
                        stop = true;
                        if (i < first_error_index) {
                            first_error = std::current_exception();
                            first_error_index = i;
                        }
                        return;
                    }
                }
            }
            const fs::path& path = video_paths[static_cast<size_t>(i)];
            Outcome out;
            try {
                auto [fp, n] = compute_fingerprint(path, fps, SEGMENTS, cancel);
                out = VideoInfo{path, std::move(fp), n};
            } catch (const ClipError& e) {
                out = std::string(e.what());
            } catch (const std::system_error& e) {
                std::lock_guard lock(mu);
                if (e.code() == std::errc::operation_canceled) {
                    cancelled = true;  // the clip under way was stopped; it is in neither list
                    return;
                }
                stop = true;
                // Keeps the error of the earliest clip. If clip 5 fails and then clip 2, the error
                // of 2 replaces it. Indexes are handed out in order, so clip 2 was already under
                // way and still gets to report.
                if (i < first_error_index) {
                    first_error = std::current_exception();
                    first_error_index = i;
                }
                return;
            } catch (...) {
                std::lock_guard lock(mu);
                stop = true;
                if (i < first_error_index) {
                    first_error = std::current_exception();
                    first_error_index = i;
                }
                return;
            }
            // Needs no lock: each index goes to one worker, and the slots are read only after the
            // threads have been joined.
            outcomes[static_cast<size_t>(i)] = std::move(out);
        }
    };

    // A single worker runs on the calling thread, so progress calls then come from there too.
    if (workers == 1) {
        work();
    } else {
        std::vector<std::jthread> pool;
        pool.reserve(static_cast<size_t>(workers));
        for (int w = 0; w < workers; ++w) pool.emplace_back(work);
    }  // the pool joins here
    // Outcomes already gathered are dropped here, because a failed batch returns no partial
    // result.
    if (first_error) std::rethrow_exception(first_error);

    BuildResult result;
    result.cancelled = cancelled;
    // Walking the slots by index restores input order, and the contents are moved out rather than
    // copied.
    for (int i = 0; i < total; ++i) {
        auto& o = outcomes[static_cast<size_t>(i)];
        if (auto* info = std::get_if<VideoInfo>(&o))
            result.infos.push_back(std::move(*info));
        else if (auto* msg = std::get_if<std::string>(&o))
            result.failed.emplace_back(video_paths[static_cast<size_t>(i)], std::move(*msg));
    }
    return result;
}

}  // namespace ostrel::core
