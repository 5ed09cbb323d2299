// Copies of one take found from the frames a clip is read with: other
// codecs, sizes, bit rates and a turn by the display matrix are copies;
// another take of the same scene, a trimmed take and another scene are not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clip_facts.hpp"
#include "core/copies.hpp"
#include "core/discovery.hpp"
#include "core/fingerprint.hpp"
#include "support/test_support.hpp"

namespace {

using namespace ostrel::core;
using ostrel::test::ClipOptions;
using ostrel::test::make_clip;
using ostrel::test::TempDir;

// The facts are read first because both the frame request and the foreseen frame count are worked
// out from them. The sketch comes back with the frames, and its duration is filled in here from
// the probe, or 0 where the probe failed.
ClipSketch sketch(const fs::path& clip) {
    const ClipFacts facts = read_clip_facts_here(clip, "");
    ClipSketch s = read_clip_frames(clip, descriptor_request(facts), foreseen_frames(facts)).sketch;
    s.duration = facts.probed ? facts.duration : 0;
    return s;
}

// `src` re-encoded by ffmpeg with these output arguments.
fs::path reencode(const TempDir& dir, const fs::path& src, const std::string& name, const std::vector<std::string>& args) {
    ostrel::test::reencode(src, dir / name, args);
    return dir / name;
}

TEST(Copies, OtherCodecsSizesAndTurnsAreCopiesOtherTakesAreNot) {
    TempDir dir;
    const fs::path src = dir / "take.mp4";
    make_clip(src, 6.0, ClipOptions{}.with_source("mandelbrot").with_size("320x180"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool copy;
    };
    // The turned clips use stream copy, so their coded pictures are the source's own and only the
    // rotation tag differs. The other take is cropped to three quarters of each side (240 of 320,
    // 135 of 180) and scaled back, so it has the source's size and only its picture can tell it
    // apart.
    const std::vector<Case> cases = {
        {"hevc.mp4", {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p"}, true},
        {"vp9.webm", {"-c:v", "libvpx-vp9", "-b:v", "200k", "-deadline", "realtime"}, true},
        {"prores.mov", {"-c:v", "prores_ks"}, true},
        {"mpeg2.mpg", {"-c:v", "mpeg2video", "-q:v", "12"}, true},
        {"big.mp4", {"-vf", "scale=1280:720", "-c:v", "libx264", "-crf", "30"}, true},
        {"tiny.mp4", {"-vf", "scale=16:16", "-c:v", "libx264"}, true},
        {"low.mp4", {"-c:v", "libx264", "-b:v", "40k"}, true},
        {"turned.mp4", {"-c", "copy", "-metadata:s:v:0", "rotate=90"}, true},
        {"upside.mp4", {"-c", "copy", "-metadata:s:v:0", "rotate=180"}, true},
        // Another take: framed otherwise, and brighter.
        {"other_take.mp4", {"-vf", "crop=240:135:60:30,scale=320:180,eq=brightness=0.06", "-c:v", "libx264"}, false},
        // The first half only.
        {"trimmed.mp4", {"-t", "3", "-c:v", "libx264"}, false},
    };
    const ClipSketch original = sketch(src);
    // The 6 s source must give 6 frames. The test stops here otherwise, since comparing against a
    // badly read original would prove nothing.
    ASSERT_EQ(original.frame_count, 6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ClipSketch s = sketch(reencode(dir, src, c.name, c.args));
        // Asked in both orders, because the answer must not depend on which clip comes first.
        EXPECT_EQ(same_take(original, s), c.copy);
        EXPECT_EQ(same_take(s, original), c.copy);
    }
    // Another scene of the same length.
    const fs::path other = dir / "other.mp4";
    make_clip(other, 6.0, ClipOptions{}.with_source("testsrc2").with_size("320x180"));
    EXPECT_FALSE(same_take(original, sketch(other)));
}

TEST(Copies, EachCopyNamesTheFirstClipOfItsSet) {
    TempDir dir;
    const fs::path a = dir / "a.mp4", b = dir / "b.mp4";
    make_clip(a, 4.0, ClipOptions{}.with_source("mandelbrot").with_size("320x180"));
    make_clip(b, 4.0, ClipOptions{}.with_source("testsrc2").with_size("320x180"));
    const fs::path a2 = reencode(dir, a, "a2.mp4", {"-vf", "scale=640:360", "-c:v", "libx264"});
    const fs::path b2 = reencode(dir, b, "b2.mkv", {"-c:v", "libx265", "-x265-params", "log-level=error"});
    // Made from a2, itself a copy, so the set is a chain: a3 must still name a, the first clip,
    // and not the file it came from.
    const fs::path a3 = reencode(dir, a2, "a3.mp4", {"-c", "copy", "-metadata:s:v:0", "rotate=270"});
    // The two sets are interleaved: a, a2 and a3 stand at 0, 2 and 4, b and b2 at 1 and 3. The
    // expected values below are positions in this list.
    const std::vector<ClipSketch> sketches = {sketch(a), sketch(b), sketch(a2), sketch(b2), sketch(a3), ClipSketch{}};
    const auto copies = find_copies(sketches);
    ASSERT_EQ(copies.size(), 6u);
    EXPECT_FALSE(copies[0]);
    EXPECT_FALSE(copies[1]);
    EXPECT_EQ(copies[2], std::optional<size_t>(0));
    EXPECT_EQ(copies[3], std::optional<size_t>(1));
    EXPECT_EQ(copies[4], std::optional<size_t>(0));
    EXPECT_FALSE(copies[5]);  // no sketch: never a copy
}

TEST(Copies, SketchesReadBackExactlyAndBrokenFilesAreRefused) {
    ClipSketch s;
    s.frame_count = 30;
    for (size_t k = 0; k < SKETCH_FRAMES; ++k) {
        std::array<std::uint8_t, SKETCH_PIXELS> f{};
        // Values wrap at 256. Pixel 3 of frame 2 is 2 * 7 + 3 = 17, while the same pixel of frame
        // 1 is 10, so swapped frames or shifted pixels would break the equality.
        for (int p = 0; p < SKETCH_PIXELS; ++p) f[size_t(p)] = std::uint8_t(k * 7 + size_t(p));
        s.frames.push_back(f);
    }
    const std::string bytes = encode_sketch(s);
    EXPECT_EQ(decode_sketch(bytes), std::optional<ClipSketch>(s));
    EXPECT_FALSE(decode_sketch(bytes.substr(0, bytes.size() - 1)));
    // Only the first eight bytes are exchanged and the length stays the same, so the refusal must
    // come from those bytes alone.
    EXPECT_FALSE(decode_sketch("OSTDETL1" + bytes.substr(8)));
    EXPECT_FALSE(decode_sketch(""));
}

}  // namespace
