// Frames through a pipe: the picture stream, the size ffmpeg scales to, the
// raw-frame path against the descriptor's own decoding, one run serving
// several outputs, and the estimate of the time left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/clip_facts.hpp"
#include "core/discovery.hpp"
#include "core/errors.hpp"
#include "core/features/extractor.hpp"
#include "core/features/jpeg.hpp"
#include "core/fileio.hpp"
#include "core/fingerprint.hpp"
#include "core/frame_sampling.hpp"
#include "core/media_probe.hpp"
#include "core/process.hpp"
#include "core/work_clock.hpp"
#include "support/test_support.hpp"

using namespace ostrel::core;
using ostrel::test::ClipOptions;
using ostrel::test::make_clip;
using ostrel::test::TempDir;

namespace {

std::string ppm(int w, int h, unsigned char seed) {
    std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int k = 0; k < w * h * 3; ++k) s += static_cast<char>(seed + k);
    return s;
}

std::vector<features::RgbImage> frames_of(const fs::path& clip, const SampleRequest& req) {
    std::vector<features::RgbImage> out;
    for_each_frame(clip, req, [&](const features::RgbImage& img) { out.push_back(img); });
    return out;
}

}  // namespace

TEST(PpmStream, PicturesComeWholeHoweverTheBytesAreCut) {
    const std::string bytes = ppm(3, 2, 1) + ppm(1, 1, 7) + ppm(2, 5, 200);
    for (size_t piece : {size_t(1), size_t(5), size_t(17), bytes.size()}) {
        std::vector<features::RgbImage> got;
        PpmStream s([&](const features::RgbImage& img) { got.push_back(img); });
        for (size_t at = 0; at < bytes.size(); at += piece) s.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
        ASSERT_EQ(got.size(), 3u) << piece;
        EXPECT_TRUE(s.at_boundary());
        EXPECT_EQ(got[0].width, 3);
        EXPECT_EQ(got[2].height, 5);
        EXPECT_EQ(got[1].rgb, (std::vector<std::uint8_t>{7, 8, 9}));
        EXPECT_EQ(got[2].rgb.back(), static_cast<std::uint8_t>(200 + 29));
    }
    PpmStream cut([](const features::RgbImage&) {});
    const std::string half = ppm(4, 4, 0).substr(0, 20);
    cut.feed(half.data(), half.size());
    EXPECT_FALSE(cut.at_boundary());
    for (const std::string& bad : {std::string("P5\n1 1\n255\nx"), std::string("P6\n1 1\n65535\nxxxxxx"),
                                  std::string("P6\n99999 1\n255\n"), std::string(80, 'P')}) {
        PpmStream s([](const features::RgbImage&) {});
        EXPECT_THROW(s.feed(bad.data(), bad.size()), RuntimeError) << bad;
    }
}

TEST(FrameSampling, ExpectedFrameCountRoundsTheLength) {
    const std::pair<double, int> table[] = {{0, 1}, {0.3, 1}, {1, 1}, {1.49, 1}, {4.5, 5}, {9.209, 9}, {24, 24}};
    for (auto [seconds, frames] : table) EXPECT_EQ(expected_frame_count(seconds), frames) << seconds;
    EXPECT_GE(available_cores(), 1);
    EXPECT_EQ(ffmpeg_threads_for(available_cores()), 1);
    EXPECT_EQ(ffmpeg_threads_for(1), available_cores());
}

TEST(FrameSampling, HeaderReadInProcessTellsSizeAndLength) {
    if (!media_probe_available()) GTEST_SKIP() << "demuxing library not loadable";
    TempDir d;
    make_clip(d / "a.mp4", 3.0, ClipOptions{}.with_size("320x180").with_metadata("comment", "a red boat"));
    const ClipFacts facts = read_clip_facts_here(d / "a.mp4", "");
    ASSERT_TRUE(facts.probed);
    EXPECT_EQ(facts.width, 320);
    EXPECT_EQ(facts.height, 180);
    EXPECT_NEAR(facts.duration, 3.0, 0.05);
    ASSERT_TRUE(facts.prompt);
    EXPECT_EQ(facts.prompt->text, "a red boat");
    ostrel::test::write_text(d / "text.mp4", "this is not a video");
    EXPECT_FALSE(read_clip_facts_here(d / "text.mp4", "").probed);
    EXPECT_FALSE(frame_size_here(d / "missing.mp4"));
}

// The raw-frame path and the file path give the descriptor the same pixels
// the same way: a frame decoded from a JPEG and handed over raw gives the
// vector describe() gives for the file.
TEST(FrameSampling, RawFrameGivesTheDescriptorsOwnVector) {
    TempDir d;
    make_clip(d / "a.mp4", 1.0, ClipOptions{}.with_size("640x360").with_source("mandelbrot"));
    run_process({_find_ffmpeg(), "-v", "error", "-i", (d / "a.mp4").string(), "-frames:v", "1", "-qscale:v", "2",
                 (d / "f.jpg").string()});
    const FrameExtractor& ex = default_extractor();
    const auto [w, h] = ex.frame_size_for(640, 360);
    const features::RgbImage img = features::decode_jpeg(d / "f.jpg", 1, long(w) * h);
    EXPECT_EQ(img.width, w);
    EXPECT_EQ(img.height, h);
    EXPECT_EQ(ex.describe(d / "f.jpg"), ex.describe_rgb(img));
}

// Frames arrive at the size the descriptor's own decoding would give, and
// extract_frame_vectors describes exactly the frames of the pipe.
TEST(FrameSampling, FramesComeScaledAndAreDescribedAsTheyCome) {
    TempDir d;
    make_clip(d / "wide.mp4", 2.0, ClipOptions{}.with_size("640x360").with_source("mandelbrot"));
    make_clip(d / "small.mp4", 1.0, ClipOptions{}.with_size("160x90"));
    const FrameExtractor& ex = default_extractor();
    const SampleRequest wide = descriptor_request(d / "wide.mp4");
    ASSERT_TRUE(wide.size);
    EXPECT_EQ(*wide.size, ex.frame_size_for(640, 360));
    EXPECT_EQ(*wide.size, (std::pair<int, int>{320, 180}));
    const auto frames = frames_of(d / "wide.mp4", wide);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].width, 320);
    EXPECT_EQ(frames[0].height, 180);
    const auto vecs = extract_frame_vectors(d / "wide.mp4", wide);
    ASSERT_EQ(vecs.size(), 2u);
    for (size_t k = 0; k < 2; ++k) EXPECT_EQ(vecs[k], ex.describe_rgb(frames[k]));
    // A frame no larger than the descriptor's size comes as it is.
    const SampleRequest small = descriptor_request(d / "small.mp4");
    EXPECT_FALSE(small.size);
    EXPECT_EQ(frames_of(d / "small.mp4", small).at(0).width, 160);
}

// A further output rides on the same decode and comes out as the command
// of its own would make it: the sprite sheet, byte for byte.
TEST(FrameSampling, OneRunMakesTheSheetItsOwnRunWouldMake) {
    TempDir d;
    make_clip(d / "a.mp4", 3.0, ClipOptions{}.with_size("320x180").with_source("testsrc2"));
    const std::vector<std::string> sheet = {"-vf", "fps=4.0,scale=240:-1,tile=12x1", "-frames:v", "1", "-qscale:v", "4"};
    std::vector<std::string> alone = {_find_ffmpeg(), "-y", "-i", (d / "a.mp4").string()};
    alone.insert(alone.end(), sheet.begin(), sheet.end());
    alone.push_back((d / "alone.jpg").string());
    ASSERT_EQ(run_process(alone).exit_code, 0);
    SampleRequest req = descriptor_request(d / "a.mp4");
    req.sheet = SampleRequest::Sheet{"fps=4.0,scale=240:-1,tile=12x1", d / "together.jpg", 4};
    EXPECT_EQ(frames_of(d / "a.mp4", req).size(), 3u);
    const auto a = read_file(d / "alone.jpg"), b = read_file(d / "together.jpg");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b);
}

// The decoder that stays up gives, clip after clip, the frames and the sheet
// an ffmpeg run of the same chains gives: lengths that round either way,
// another frame rate, a stream that starts late (MPEG-TS), a turned phone
// clip; and a clip it cannot read fails as ffmpeg's run does.
TEST(FrameSampling, DecoderGivesWhatAnFfmpegRunGives) {
    if (!decoder_program()) GTEST_SKIP() << "frame decoder not built";
    TempDir d;
    make_clip(d / "a.mp4", 4.5, ClipOptions{}.with_size("320x180").with_source("mandelbrot"));
    make_clip(d / "b.mp4", 2.4, ClipOptions{}.with_size("640x360").with_rate(24));
    make_clip(d / "c.mp4", 3.6, ClipOptions{}.with_size("200x120").with_source("testsrc2").with_rate(30));
    const std::string ff = _find_ffmpeg();
    ASSERT_EQ(run_process({ff, "-v", "error", "-i", (d / "a.mp4").string(), "-c", "copy", (d / "late.ts").string()})
                  .exit_code, 0);
    ASSERT_EQ(run_process({ff, "-v", "error", "-i", (d / "c.mp4").string(), "-c", "copy", "-metadata:s:v:0",
                           "rotate=90", (d / "turned.mp4").string()})
                  .exit_code, 0);
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "late.ts", "turned.mp4", "a.mp4"}) {
        SampleRequest req = descriptor_request(d / name);
        std::vector<std::vector<features::RgbImage>> got;
        for (bool decoder : {true, false}) {
            req.use_decoder = decoder;
            req.sheet = SampleRequest::Sheet{"fps=3.0,scale=240:-1,tile=12x1", d / (decoder ? "s1.jpg" : "s0.jpg"), 4};
            got.push_back(frames_of(d / name, req));
        }
        ASSERT_EQ(got[0].size(), got[1].size()) << name;
        EXPECT_GE(got[0].size(), 2u) << name;
        for (size_t k = 0; k < got[0].size(); ++k) {
            EXPECT_EQ(got[0][k].width, got[1][k].width) << name;
            EXPECT_EQ(got[0][k].height, got[1][k].height) << name;
            EXPECT_TRUE(got[0][k].rgb == got[1][k].rgb) << name << " frame " << k;
        }
        EXPECT_TRUE(read_file(d / "s0.jpg") == read_file(d / "s1.jpg")) << name;
    }
    EXPECT_EQ(frames_of(d / "turned.mp4", descriptor_request(d / "turned.mp4")).at(0).width, 120);

    ostrel::test::write_text(d / "text.mp4", "this is not a video");
    ASSERT_EQ(run_process({ff, "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", (d / "sound.m4a").string()})
                  .exit_code, 0);
    for (const char* name : {"text.mp4", "sound.m4a", "missing.mp4"}) {
        std::vector<std::string> reasons;
        for (bool decoder : {true, false}) {
            SampleRequest req;
            req.use_decoder = decoder;
            try {
                frames_of(d / name, req);
                reasons.push_back("read");
            } catch (const RuntimeError& e) {
                reasons.push_back(e.what());
            }
        }
        EXPECT_EQ(reasons[0], reasons[1]) << name;
        EXPECT_NE(reasons[0], "read") << name;
    }
}

// A cancel stops the decoding at once, in the middle of a clip, and the
// next clip is read as usual.
TEST(FrameSampling, CancelInTheMiddleStopsTheRun) {
    TempDir d;
    make_clip(d / "long.mp4", 40.0, ClipOptions{}.with_size("160x90").with_rate(5));
    std::atomic<bool> cancel{false};
    SampleRequest req = descriptor_request(d / "long.mp4");
    req.cancel = &cancel;
    int seen = 0;
    const auto t0 = std::chrono::steady_clock::now();
    try {
        for_each_frame(d / "long.mp4", req, [&](const features::RgbImage&) {
            if (++seen == 2) cancel = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        FAIL() << "not cancelled";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::operation_canceled);
    }
    EXPECT_LT(seen, 40);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // So does an error of the reader's own; neither spoils the next clip.
    EXPECT_THROW(for_each_frame(d / "long.mp4", descriptor_request(d / "long.mp4"),
                                [](const features::RgbImage&) { throw std::runtime_error("full"); }),
                 std::runtime_error);
    cancel = false;
    EXPECT_EQ(frames_of(d / "long.mp4", req).size(), 40u);
}

// A decode that brings nothing for the stall limit is stopped, with its
// reason: here a decoder that takes the request and never answers.
TEST(FrameSampling, AStalledDecodeIsStopped) {
    TempDir d;
    make_clip(d / "a.mp4", 1.0);
    const fs::path mute = d / "mute-decoder";
    ostrel::test::write_text(mute, "#!/bin/sh\nexec sleep 20\n");
    fs::permissions(mute, fs::perms::owner_all);
    ::setenv("OSTREL_DECODER", mute.c_str(), 1);
    std::string reason;
    const auto t0 = std::chrono::steady_clock::now();
    // A thread of its own: decoders are kept per thread.
    std::thread([&] {
        SampleRequest req;
        req.stall_limit = std::chrono::seconds(1);
        try {
            frames_of(d / "a.mp4", req);
            reason = "read";
        } catch (const RuntimeError& e) {
            reason = e.what();
        }
    }).join();
    ::unsetenv("OSTREL_DECODER");
    EXPECT_EQ(reason, CLIP_TIMED_OUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

TEST(WorkClock, ShareDoneAndTimeLeftAtThePaceSoFar) {
    const auto t0 = WorkClock::Clock::now();
    WorkClock c(200.0, t0);
    EXPECT_EQ(c.fraction(), 0.0);
    EXPECT_FALSE(c.seconds_left(t0 + std::chrono::seconds(1)));
    c.add(1.0);  // half of 1 %: too little to tell
    EXPECT_FALSE(c.seconds_left(t0 + std::chrono::seconds(1)));
    c.add(49.0);
    EXPECT_DOUBLE_EQ(c.fraction(), 0.25);
    EXPECT_NEAR(*c.seconds_left(t0 + std::chrono::seconds(10)), 30.0, 1e-9);
    // Once the costs are known the pace is measured afresh: the 10 s so far
    // no longer count, nor the work they did.
    c.set_total(100.0, t0 + std::chrono::seconds(10));
    EXPECT_DOUBLE_EQ(c.fraction(), 0.5);
    EXPECT_FALSE(c.seconds_left(t0 + std::chrono::seconds(11)));
    c.add(25.0);
    EXPECT_NEAR(*c.seconds_left(t0 + std::chrono::seconds(20)), 10.0, 1e-9);
    c.add(500.0);
    EXPECT_DOUBLE_EQ(c.fraction(), 1.0);
    EXPECT_NEAR(*c.seconds_left(t0 + std::chrono::seconds(10)), 0.0, 1e-9);
    // A longer clip of more pixels weighs more.
    ClipFacts small, big;
    small.width = 640, small.height = 360, small.duration = 4;
    big.width = 1280, big.height = 720, big.duration = 10;
    EXPECT_GT(clip_cost(big), 2 * clip_cost(small));
    // So does a clip of more bytes (a picture harder to decode).
    ClipFacts dense = small;
    small.bytes = 100'000, dense.bytes = 3'000'000;
    EXPECT_GT(clip_cost(dense), 1.5 * clip_cost(small));
}
