#pragma once
// Frames sampled from a clip by one decode: taken at `fps`, scaled down to
// the size the frame descriptor wants and sent as raw RGB pictures through
// a pipe, one at a time, so that no frame is written to disk or encoded and
// decoded again, and a 4K clip never has more than a few small frames in
// flight. A sprite sheet can ride along on the same decode.
//
// The decoding is done by the frame decoder program (ostrel-decode), one
// per thread that reads clips, kept running from clip to clip; without it,
// by one ffmpeg run per clip with the same filter chains.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/features/jpeg.hpp"

namespace ostrel::core {

namespace fs = std::filesystem;

struct SampleRequest {
    int fps = 1;
    int threads = 0;  // ffmpeg's -threads for decoding; 0: its own choice
    // The size ffmpeg scales the frames down to (area averaging); nothing:
    // frames come at their own size.
    std::optional<std::pair<int, int>> size;
    // A picture made from the same decode: the first output of `filter`,
    // written to `file` as a JPEG at quantiser scale `qscale`.
    struct Sheet {
        std::string filter;
        fs::path file;
        int qscale = 4;
    };
    std::optional<Sheet> sheet;
    bool use_decoder = true;  // false: an ffmpeg run even when the decoder is there
    bool first_picture = false;  // the clip's first picture alone, no sampling
    const std::atomic<bool>* cancel = nullptr;  // stops the decode at once
    // A decode that brings nothing (no frame, no end) for this long is
    // stopped: the clip fails with CLIP_TIMED_OUT.
    std::chrono::milliseconds stall_limit{std::chrono::minutes(2)};
};

// The filter chain of the frames handed back.
std::string frame_filter(const SampleRequest& req);

// The frame decoder program, if it is there: next to this program, in
// ../libexec/ostrel when installed, or (in the build folder) one or two
// folders up. OSTREL_DECODER names another, or "ffmpeg" for none.
std::optional<fs::path> decoder_program();

// The ffmpeg argument list of one sampling run, `ffmpeg` first; `input`:
// the input options and the clip (tool_input).
std::vector<std::string> sampling_command(const std::string& ffmpeg, const std::vector<std::string>& input,
                                          const SampleRequest& req);

// Runs the sampling and gives each frame to `on_frame` in time order, as it
// arrives (the decode waits meanwhile); returns the number of frames. A clip
// too short for one frame at `fps` gives its first picture. Throws
// RuntimeError with a short reason when the clip cannot be read (or ffmpeg
// cannot be found),
// ValueError for an empty file, std::system_error (operation_canceled) when
// cancelled; an exception from `on_frame` stops the run and passes through.
int for_each_frame(const fs::path& video, const SampleRequest& req,
                   const std::function<void(const features::RgbImage&)>& on_frame);

// How many frames sampling at `fps` gives for a clip `duration` seconds long
// (the fps filter's rounding: the nearest whole number, halves up; at least 1).
int expected_frame_count(double duration, int fps = 1);

// The processor cores this process may run on (its affinity mask, as
// taskset sets it), at least 1.
int available_cores();

// ffmpeg's -threads for each of `workers` runs side by side: the cores
// shared out, so that the machine is neither idle nor oversubscribed.
int ffmpeg_threads_for(int workers);

// Pictures of a binary PPM stream (P6, 8-bit), fed in pieces of any size.
class PpmStream {
public:
    explicit PpmStream(std::function<void(const features::RgbImage&)> on_frame) : on_frame_(std::move(on_frame)) {}
    // Throws RuntimeError on a stream that is not binary PPM.
    void feed(const char* data, std::size_t size);
    // True when the stream ended between pictures.
    bool at_boundary() const { return buf_.empty() && need_ == 0; }
    int frames() const { return frames_; }

private:
    bool parse_header();
    std::function<void(const features::RgbImage&)> on_frame_;
    std::string buf_;      // header bytes not yet understood
    std::size_t need_ = 0; // pixel bytes still missing of the current picture
    features::RgbImage img_;
    int frames_ = 0;
};

}  // namespace ostrel::core
