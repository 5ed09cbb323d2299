#pragma once
// Clip fingerprints: frames sampled with ffmpeg at one per second, one
// descriptor per frame, condensed to the mean of three time segments.
#include <Eigen/Core>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clip_facts.hpp"
#include "core/copies.hpp"
#include "core/detail.hpp"
#include "core/frame_sampling.hpp"
#include "core/take_quality.hpp"

namespace ostrel::core {

namespace fs = std::filesystem;

inline constexpr int SEGMENTS = 3;

// float32, one row per segment (3 x D), row-major as stored in NPY files.
using Fingerprint = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct VideoInfo {
    fs::path path;
    Fingerprint fingerprint;
    int frame_count = 0;
};

// 1-based position of the clip being started, total, its path.
using ProgressCallback = std::function<void(int, int, const fs::path&)>;

// The frame descriptor of one image (the default extractor).
std::vector<float> _image_feature_vector(const fs::path& image_path);

// Descriptors of the frames sampled at `fps`, in time order.
// Throws RuntimeError (ffmpeg missing or failing, descriptor failing).
std::vector<std::vector<float>> extract_frame_vectors(const fs::path& video_path, int fps = 1,
                                                      const std::atomic<bool>* cancel = nullptr);
// The same for a sampling run of the caller's (which may make more outputs
// of the same decode); build it from descriptor_request.
std::vector<std::vector<float>> extract_frame_vectors(const fs::path& video_path, const SampleRequest& req);

// What one sampling run gives of a clip: its frames' vectors in time order,
// the points of its detail frames (detail_frames), when the extractor
// keeps local detail, and its technical quality measured on the same frames.
struct ClipFrames {
    std::vector<std::vector<float>> vectors;
    std::optional<ClipPoints> points;
    ClipSketch sketch;  // tells copies of one take apart from other clips
    std::optional<ClipQuality> quality;
};
// `expected`: the frame count the clip's header foretells, when known; only
// the frames that count makes its detail frames keep their detail meanwhile
// (all do otherwise, thinned out on long clips). Throws as
// extract_frame_vectors.
ClipFrames read_clip_frames(const fs::path& video_path, const SampleRequest& req,
                            std::optional<int> expected = std::nullopt);

// The sampling the default descriptor wants for a clip whose frames are
// `frame_size` (as shown, rotation applied): frames at `fps`, scaled down by
// ffmpeg to the size the descriptor's own decoding would give
// (frame_size_for), `threads` decoding threads (0: ffmpeg's choice). Without
// a size the frames come as they are.
SampleRequest descriptor_request(std::optional<std::pair<long long, long long>> frame_size, int fps = 1,
                                 int threads = 0, const std::atomic<bool>* cancel = nullptr);
// The same with the size read from the clip's header (frame_size_here).
SampleRequest descriptor_request(const fs::path& video_path, int fps = 1, int threads = 0,
                                 const std::atomic<bool>* cancel = nullptr);
// The same with the size of header facts already read.
SampleRequest descriptor_request(const ClipFacts& facts, int fps = 1, int threads = 0,
                                 const std::atomic<bool>* cancel = nullptr);
// The frames a sampling at `fps` should give, as the header's length
// foretells; nothing when the header tells no length.
std::optional<int> foreseen_frames(const ClipFacts& facts, int fps = 1);

// Fingerprint and number of frames sampled. Throws ValueError when no frame
// could be taken, RuntimeError as above.
std::pair<Fingerprint, int> compute_fingerprint(const fs::path& video_path, int fps = 1,
                                                int segments = SEGMENTS,
                                                const std::atomic<bool>* cancel = nullptr);
std::pair<Fingerprint, int> compute_fingerprint(const fs::path& video_path, const SampleRequest& req,
                                                int segments = SEGMENTS);

// The segment means of per-frame vectors (no I/O): the condensing step of
// compute_fingerprint. Throws ValueError for an empty list.
Fingerprint condense_frames(const std::vector<std::vector<float>>& frames, int segments = SEGMENTS);

struct BuildResult {
    std::vector<VideoInfo> infos;                              // in input order
    std::vector<std::optional<ClipPoints>> points;             // beside infos
    std::vector<ClipSketch> sketches;                          // beside infos
    std::vector<std::optional<ClipQuality>> quality;           // beside infos
    std::vector<ClipFacts> facts;                              // beside infos: what the header told
    std::vector<std::pair<fs::path, std::string>> failed;      // in input order
    bool cancelled = false;  // stopped early; clips not started are in neither list
};

// Fingerprints every path on `jobs` workers (0: the cores this process may
// use), each ffmpeg run with its share of the cores as decoding threads.
// on_progress is called as each clip starts, from the worker that takes it,
// serialised. Results keep input order and equal the one-at-a-time run.
// A ClipError skips the clip; any other error ends the batch and is rethrown.
// on_finished, if given, is called (serialised) as each clip started ends,
// whether it succeeded or failed.
BuildResult build_fingerprints(const std::vector<fs::path>& video_paths, int fps = 1,
                               const ProgressCallback& on_progress = {}, int jobs = 0,
                               const std::atomic<bool>* cancel = nullptr, const ProgressCallback& on_finished = {});

}  // namespace ostrel::core
