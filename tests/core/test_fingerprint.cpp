// Fingerprints: the segment rules, frame sampling on real tiny clips, the
// temporary folder, and the batch on a pool of workers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/discovery.hpp"
#include "core/errors.hpp"
#include "core/fingerprint.hpp"
#include "core/process.hpp"
#include "support/test_support.hpp"

using namespace ostrel::core;
using ostrel::test::ClipOptions;
using ostrel::test::make_clip;
using ostrel::test::TempDir;

namespace {

// Frame f has the vector (f, 10 f), so a row's mean names its frames.
std::vector<std::vector<float>> numbered_frames(int n) {
    // With n = 3 this gives (0, 0), (1, 10), (2, 20). The second column is ten times the first, so
    // a mean taken over the wrong axis shows up.
    std::vector<std::vector<float>> v;
    for (int f = 0; f < n; ++f) v.push_back({float(f), float(10 * f)});
    return v;
}

// The frame numbers run without gaps, so the mean of the first and last is the mean of the whole
// run: frames 5 to 7 give 6.
float mean_of(int lo, int hi) { return float(lo + hi) / 2.0f; }  // frames lo..hi inclusive

// Points the system's temporary area at a private folder for one test, so
// leftover "frames_" folders can be seen.
class PrivateTmp {
public:
    // The old value is copied into a string before setenv, which may invalidate the pointer from
    // getenv. An empty optional records that the variable was unset, which is not the same as set
    // to nothing.
    PrivateTmp() : old_(getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt) {
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    // This body runs before the members are destroyed, so TMPDIR stops naming the folder while
    // dir_ still exists. The variable belongs to the whole process, so it has to be put back for
    // the tests that follow.
    ~PrivateTmp() {
        if (old_) setenv("TMPDIR", old_->c_str(), 1);
        else unsetenv("TMPDIR");
    }
    int frame_folders() const {
        int k = 0;
        for (auto& e : fs::directory_iterator(dir_.path())) k += e.path().filename().string().starts_with("frames_");
        return k;
    }

private:
    TempDir dir_;
    std::optional<std::string> old_;
};

}  // namespace

// For three or more frames the table follows one rule: row r starts at frame r * n / 3, rounded
// down, and ends just before the start of row r + 1. With n = 8 the starts are 0, 2 and 5, so the
// rows cover 0-1, 2-4 and 5-7 and their means are 0.5, 3 and 6.
TEST(Fingerprint, SegmentTable) {
    // n -> first and last frame of rows 0, 1, 2 (copies for n < 3).
    const std::vector<std::array<int, 6>> table = {
        {0, 0, 0, 0, 0, 0}, {0, 0, 1, 1, 1, 1}, {0, 0, 1, 1, 2, 2}, {0, 0, 1, 1, 2, 3}, {0, 0, 1, 2, 3, 4},
        {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 6}, {0, 1, 2, 4, 5, 7}, {0, 2, 3, 5, 6, 8}, {0, 2, 3, 5, 6, 9},
    };
    for (int n = 1; n <= 10; ++n) {
        const Fingerprint fp = condense_frames(numbered_frames(n));
        // The shape is asserted, not just expected, because the loop below indexes by it.
        ASSERT_EQ(fp.rows(), 3);
        ASSERT_EQ(fp.cols(), 2);
        const auto& t = table[size_t(n - 1)];
        for (int r = 0; r < 3; ++r) {
            EXPECT_FLOAT_EQ(fp(r, 0), mean_of(t[size_t(2 * r)], t[size_t(2 * r + 1)])) << "n=" << n << " row " << r;
            EXPECT_FLOAT_EQ(fp(r, 1), 10 * mean_of(t[size_t(2 * r)], t[size_t(2 * r + 1)]));
        }
    }
}

TEST(Fingerprint, OtherSegmentCounts) {
    // 5 frames in 2 segments: 0-1, 2-4; in 4: 0, 1, 2, 3-4; 2 frames in 4: 0, 1, 1, 1.
    Fingerprint a = condense_frames(numbered_frames(5), 2);
    ASSERT_EQ(a.rows(), 2);
    EXPECT_FLOAT_EQ(a(0, 0), 0.5f);
    // Frames 2, 3 and 4 average to 3; the odd frame goes to the later segment.
    EXPECT_FLOAT_EQ(a(1, 0), 3.0f);
    Fingerprint b = condense_frames(numbered_frames(5), 4);
    EXPECT_EQ((std::vector<float>{b(0, 0), b(1, 0), b(2, 0), b(3, 0)}), (std::vector<float>{0, 1, 2, 3.5f}));
    // With fewer frames than segments the last frame is repeated, so the number of rows still
    // matches the request.
    Fingerprint c = condense_frames(numbered_frames(2), 4);
    EXPECT_EQ((std::vector<float>{c(0, 0), c(1, 0), c(2, 0), c(3, 0)}), (std::vector<float>{0, 1, 1, 1}));
}

TEST(Fingerprint, NoFramesIsAValueError) {
    // A try block is used because the message is checked as well as the type.
    try {
        condense_frames({});
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "没有画面");
    }
}

TEST(Fingerprint, RealClipsOfOneTwoAndFourFrames) {
    PrivateTmp tmp;
    TempDir d;
    for (auto [seconds, frames] : {std::pair{1.0, 1}, {2.0, 2}, {4.0, 4}}) {
        const fs::path clip = d / ("c" + std::to_string(frames) + ".mp4");
        // Only the two-frame clip carries sound, so an audio stream is shown not to change the
        // frame count.
        make_clip(clip, seconds, ClipOptions{}.with_audio(frames == 2));
        const auto vecs = extract_frame_vectors(clip);
        ASSERT_EQ(int(vecs.size()), frames);
        const size_t dim = vecs[0].size();
        ASSERT_GT(dim, 0u);
        for (const auto& v : vecs) ASSERT_EQ(v.size(), dim);

        const auto [fp, n] = compute_fingerprint(clip);
        EXPECT_EQ(n, frames);  // frames sampled, never the number of rows
        ASSERT_EQ(fp.rows(), 3);
        ASSERT_EQ(size_t(fp.cols()), dim);
        const int last = frames - 1;
        for (size_t j = 0; j < dim; ++j) {
            EXPECT_FLOAT_EQ(fp(0, long(j)), vecs[0][j]);
            // A one-frame clip has last = 0, so min keeps the index in range and row 1 repeats
            // frame 0.
            EXPECT_FLOAT_EQ(fp(1, long(j)), vecs[size_t(std::min(1, last))][j]);
            const float row2 = frames == 4 ? (vecs[2][j] + vecs[3][j]) / 2 : vecs[size_t(last)][j];
            // Row 2 may be a computed mean, so rounding is allowed for: the margin grows with the
            // value, and the added 1 keeps it above zero when the value is near 0.
            EXPECT_NEAR(fp(2, long(j)), row2, 1e-6f * (1 + std::abs(row2)));
        }
    }
    EXPECT_EQ(tmp.frame_folders(), 0);  // every "frames_" folder removed
}

TEST(Fingerprint, ClipsThatCannotBeReadGiveAShortReason) {
    PrivateTmp tmp;
    TempDir d;
    ostrel::test::write_text(d / "empty.mp4", "");
    ostrel::test::write_text(d / "text.mp4", "this is not a video");
    // A generated tone gives a readable media file with no video stream, unlike text.mp4, which is
    // not media at all.
    run_process({_find_ffmpeg(), "-v", "error", "-f", "lavfi", "-i", "sine=d=1", (d / "sound.mp4").string()});
    fs::create_directories(d / "folder.mp4");
    // The file missing.mp4 is deliberately not created above.
    const std::pair<const char*, const char*> cases[] = {
        {"empty.mp4", "空文件"},       {"text.mp4", "不是视频文件"}, {"sound.mp4", "没有画面"},
        {"missing.mp4", "无法打开"},   {"folder.mp4", "是文件夹，不是视频文件"},
    };
    for (const auto& [name, reason] : cases) {
        SCOPED_TRACE(name);
        try {
            compute_fingerprint(d / name);
            // ADD_FAILURE does not return, so the remaining cases still run.
            ADD_FAILURE() << "no failure";
        } catch (const ClipError& e) {
            EXPECT_STREQ(e.what(), reason);
        }
    }
    EXPECT_EQ(tmp.frame_folders(), 0);
}

TEST(Fingerprint, CancelStopsTheClipAndCleansUp) {
    PrivateTmp tmp;
    TempDir d;
    make_clip(d / "a.mp4", 1.0);
    // The flag is set before the call, so the outcome does not depend on timing.
    std::atomic<bool> cancel{true};
    try {
        extract_frame_vectors(d / "a.mp4", 1, &cancel);
        FAIL();
    } catch (const ClipError&) {
        FAIL() << "a cancelled clip must not look like a failed clip";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::operation_canceled);
    }
    EXPECT_EQ(tmp.frame_folders(), 0);
}

namespace {

// Four readable clips and two junk files, with the junk at indexes 3 and 5, so results that skip
// failures no longer line up with the input.
struct Batch {
    TempDir dir;
    std::vector<fs::path> paths;
    Batch() {
        const std::pair<const char*, const char*> clips[] = {
            {"a.mp4", "testsrc2"},   {"b.mp4", "mandelbrot"}, {"c.mp4", "smptebars"},
            {"bad1.mp4", ""},        {"d.mkv", "rgbtestsrc"}, {"bad2.mov", ""},
        };
        // Only readable clips advance this, so they last 1, 2, 3 and 4 seconds and each can be
        // told by its frame count.
        double seconds = 1;
        for (const auto& [name, source] : clips) {
            const fs::path p = dir / name;
            if (std::string(name).starts_with("bad"))
                ostrel::test::write_text(p, "junk");
            else
                make_clip(p, seconds++, ClipOptions{}.with_source(source));
            paths.push_back(p);
        }
    }
};

}  // namespace

TEST(Fingerprint, BatchOnAPoolEqualsOneAtATime) {
    Batch b;
    std::vector<int> seen;
    std::mutex mu;
    auto progress = [&](int i, int n, const fs::path& p) {
        // The callback guards the shared list itself, since a pool may call it from worker
        // threads.
        std::lock_guard lock(mu);
        EXPECT_EQ(n, 6);
        // Progress counts from 1, the paths from 0.
        EXPECT_EQ(p, b.paths[size_t(i - 1)]);
        seen.push_back(i);
    };
    const BuildResult one = build_fingerprints(b.paths, 1, progress, 1);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    seen.clear();
    const BuildResult pool = build_fingerprints(b.paths, 1, progress, 3);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6}));  // serialised, in start order

    ASSERT_EQ(one.infos.size(), 4u);
    ASSERT_EQ(pool.infos.size(), 4u);
    const std::vector<int> counts = {1, 2, 3, 4};
    // Results must keep the input order whichever worker finishes first, and the fingerprints must
    // match exactly, with no tolerance.
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(one.infos[k].path, pool.infos[k].path);
        EXPECT_EQ(one.infos[k].frame_count, counts[k]);
        EXPECT_EQ(pool.infos[k].frame_count, counts[k]);
        EXPECT_TRUE(one.infos[k].fingerprint == pool.infos[k].fingerprint);
    }
    // The junk at index 3 is left out of infos, so the fourth result is the fifth path.
    EXPECT_EQ(one.infos[3].path, b.paths[4]);
    ASSERT_EQ(pool.failed.size(), 2u);
    EXPECT_EQ(pool.failed[0].first, b.paths[3]);
    EXPECT_EQ(pool.failed[1].first, b.paths[5]);
    EXPECT_EQ(pool.failed[0].second, "不是视频文件");
    EXPECT_EQ(one.failed[0].first, b.paths[3]);
    EXPECT_EQ(one.failed[1].first, b.paths[5]);
    EXPECT_FALSE(pool.cancelled);
}

// An exception from the callback must reach the caller with one worker or two, and not be filed as
// a failed clip.
TEST(Fingerprint, BatchPassesOtherErrorsAndStopsOnCancel) {
    Batch b;
    for (int jobs : {1, 2}) {
        EXPECT_THROW(build_fingerprints(b.paths, 1,
                                        [](int i, int, const fs::path&) {
                                            if (i == 2) throw std::logic_error("boom");
                                        },
                                        jobs),
                     std::logic_error);
    }
    std::atomic<bool> cancel{false};
    const BuildResult r =
        build_fingerprints(b.paths, 1, [&](int, int, const fs::path&) { cancel = true; }, 1, &cancel);
    EXPECT_TRUE(r.cancelled);
    EXPECT_TRUE(r.infos.empty());  // the clip under way is stopped too: its ffmpeg gets the cancel
    EXPECT_TRUE(r.failed.empty());

    // An empty list gives an empty result that is not marked cancelled, even with no callback and
    // a job count of 0.
    const BuildResult empty = build_fingerprints({}, 1, {}, 0);
    EXPECT_TRUE(empty.infos.empty() && empty.failed.empty() && !empty.cancelled);
}
