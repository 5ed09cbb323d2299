// The technical quality of takes: copies of one clip degraded with ffmpeg
// each rank below the clean one, black and frozen stretches are found, and
// the rule's choice among takes (a clear best, takes too close to call,
// copies of one another, takes not measured).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/fingerprint.hpp"
#include "core/take_pick.hpp"
#include "core/take_quality.hpp"
#include "support/test_support.hpp"

namespace core = ostrel::core;
namespace fs = std::filesystem;
using ostrel::test::ClipOptions;
using ostrel::test::make_clip;
using ostrel::test::TempDir;

namespace {

bool has(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Each take as `ostrel group` rates it: the same frames, measure and facts.
struct Rated {
    std::vector<core::TakeFacts> takes;
    core::GroupRating rating;
    std::vector<core::ClipQuality> figures;
};

Rated rate(const std::vector<fs::path>& files) {
    const core::BuildResult built = core::build_fingerprints(files, 1, {}, 2);
    EXPECT_EQ(built.infos.size(), files.size());
    Rated r;
    for (size_t i = 0; i < built.infos.size(); ++i) {
        EXPECT_TRUE(built.quality[i].has_value()) << files[i];
        const core::ClipFacts& f = built.facts[i];
        r.takes.push_back({built.quality[i], f.width, f.height, f.duration, f.bytes});
        r.figures.push_back(built.quality[i].value_or(core::ClipQuality{}));
    }
    r.rating = core::rate_takes(r.takes);
    return r;
}

TEST(TakeQuality, EveryDegradedCopyRanksBelowTheCleanOne) {
    // One source, and copies of it each degraded one way, encoded alike; of
    // several kinds of picture (a still one among them, frozen in every take).
    struct Copy {
        const char* name;
        std::string filters;
        const char* problem;  // what the rating says of it
    };
    const std::vector<Copy> copies = {
        {"blurred", "gblur=sigma=2", "偏模糊"},
        {"noisy", "noise=alls=30:allf=t", "噪点偏多"},
        {"flickering", "eq=brightness='0.1*sin(2*PI*0.7*t)+0.05*sin(2*PI*2.9*t)':eval=frame", "有闪烁"},
        {"darker", "curves=all='0/0 1/0.4'", "偏暗"},
        {"smaller", "scale=160:90", "分辨率较低"},
    };
    for (const char* kind : {"testsrc2", "mandelbrot", "smptebars"}) {
        SCOPED_TRACE(kind);
        TempDir d;
        const ClipOptions source = ClipOptions{}.with_source(kind).with_size("320x180").with_rate(12);
        std::vector<fs::path> files = {d / "clean.mp4"};
        make_clip(files[0], 4.0, source);
        for (const auto& c : copies) {
            files.push_back(d / (std::string(c.name) + ".mp4"));
            make_clip(files.back(), 4.0, ClipOptions(source).with_filters(c.filters));
        }
        const Rated r = rate(files);
        ASSERT_EQ(r.rating.takes.size(), files.size());
        const auto& clean = r.rating.takes[0];
        ASSERT_TRUE(clean.quality);
        EXPECT_GT(*clean.quality, 0.0);
        EXPECT_LE(*clean.quality, 1.0);
        for (size_t i = 0; i < copies.size(); ++i) {
            SCOPED_TRACE(copies[i].name);
            const auto& t = r.rating.takes[i + 1];
            ASSERT_TRUE(t.quality);
            EXPECT_LT(*t.quality, *clean.quality);
            EXPECT_TRUE(has(t.problems, copies[i].problem)) << ::testing::PrintToString(t.problems);
            EXPECT_FALSE(has(clean.problems, copies[i].problem)) << ::testing::PrintToString(clean.problems);
        }
        ASSERT_TRUE(r.rating.pick);
        EXPECT_EQ(*r.rating.pick, 0u);
        EXPECT_TRUE(has(clean.strengths, "没有闪烁")) << ::testing::PrintToString(clean.strengths);
        EXPECT_TRUE(clean.problems.empty()) << ::testing::PrintToString(clean.problems);
        // The pictures of degraded copies are alike enough to count as near
        // copies of the clean one; a copy that rates clearly worse never
        // stands for them.
        const core::GroupRating as_copies = core::rate_takes(r.takes, [](size_t, size_t) { return true; });
        ASSERT_TRUE(as_copies.pick);
        EXPECT_EQ(*as_copies.pick, 0u);
    }
}

TEST(TakeQuality, BlackFrozenAndJumpingStretches) {
    TempDir d;
    const ClipOptions source = ClipOptions{}.with_source("testsrc2").with_size("160x90").with_rate(10);
    make_clip(d / "moving.mp4", 4.0, source);
    // The last two seconds repeat one picture; the other clip is black.
    make_clip(d / "frozen.mp4", 4.0, ClipOptions(source).with_filters("trim=end=2,tpad=stop_mode=clone:stop_duration=2"));
    make_clip(d / "black.mp4", 4.0, ClipOptions{}.with_source("color=c=black").with_size("160x90"));
    // A second in the middle shows another picture: a glitch.
    make_clip(d / "glitch.mp4", 5.0, ClipOptions(source).with_filters("drawbox=c=white:t=fill:enable='between(t,1.4,2.6)'"));
    const Rated r = rate({d / "moving.mp4", d / "frozen.mp4", d / "black.mp4", d / "glitch.mp4"});
    ASSERT_EQ(r.figures.size(), 4u);
    EXPECT_EQ(r.figures[0].jumps, 0.0);
    EXPECT_EQ(r.figures[1].jumps, 0.0);
    EXPECT_GT(r.figures[3].jumps, 0.0);
    EXPECT_TRUE(has(r.rating.takes[3].problems, "画面跳动")) << ::testing::PrintToString(r.rating.takes[3].problems);
    EXPECT_LT(*r.rating.takes[3].quality, *r.rating.takes[0].quality);
    EXPECT_EQ(r.figures[0].frozen, 0.0);
    EXPECT_EQ(r.figures[0].black, 0.0);
    EXPECT_GE(r.figures[1].frozen, 0.3);
    EXPECT_LE(r.figures[1].frozen, 0.7);
    EXPECT_EQ(r.figures[2].black, 1.0);
    EXPECT_TRUE(has(r.rating.takes[1].problems, "有定格画面"));
    EXPECT_TRUE(has(r.rating.takes[2].problems, "有黑场"));
    EXPECT_LT(*r.rating.takes[1].quality, *r.rating.takes[0].quality);
    EXPECT_LT(*r.rating.takes[2].quality, *r.rating.takes[1].quality);
}

TEST(TakeQuality, FiguresAsStoredReadBack) {
    core::ClipQuality q;
    q.frames = 7;
    q.sharpness = -0.12345678;
    q.detail = 3.21;
    q.crispness = 0.7654321;
    q.speckle = 0.0123456;
    q.flicker = 0.0204;
    q.motion = 4.5678;
    q.brightness = 101.234;
    q.clipped = 0.01;
    q.crushed = 0.02;
    q.black = 1.0 / 7;
    q.frozen = 0;
    q.jumps = 0.25;
    const auto j = core::quality_json(q);
    EXPECT_EQ(j["v"], core::QUALITY_VERSION);
    const auto back = core::quality_from_json(j);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->frames, 7);
    EXPECT_NEAR(back->sharpness, q.sharpness, 1e-4);
    EXPECT_NEAR(back->speckle, q.speckle, 1e-5);
    EXPECT_NEAR(back->crispness, q.crispness, 1e-4);
    EXPECT_EQ(core::quality_from_json(core::quality_json(*back)), back) << "rounding is stable";
    // Another version, a missing figure, another type: not figures of this measure.
    auto other = j;
    other["v"] = core::QUALITY_VERSION + 1;
    EXPECT_FALSE(core::quality_from_json(other));
    auto missing = j;
    missing.erase("flicker");
    EXPECT_FALSE(core::quality_from_json(missing));
    EXPECT_FALSE(core::quality_from_json(nlohmann::ordered_json("0.8")));
    EXPECT_FALSE(core::quality_from_json(nlohmann::ordered_json::object()));
}

// A take of the rule's tests: measured figures of a plain take, changed.
// A softer picture loses crispness as it loses sharpness.
core::TakeFacts take(double sharpness = 0, double flicker = 0, long long bytes = 400000, long long width = 640) {
    core::ClipQuality q;
    q.frames = 5;
    q.sharpness = sharpness;
    q.crispness = sharpness;
    q.detail = 3;
    q.flicker = flicker;
    q.motion = 2;
    q.brightness = 110;
    return core::TakeFacts{q, width, width * 9 / 16, 5.0, bytes};
}

TEST(TakeQuality, TheRulesChoice) {
    struct Case {
        const char* what;
        std::vector<core::TakeFacts> takes;
        std::vector<std::pair<size_t, size_t>> copies;
        std::optional<size_t> pick;
        const char* note;  // why there is none
    };
    core::TakeFacts unmeasured = take();
    unmeasured.quality.reset();
    const std::vector<Case> cases = {
        {"a clearly sharper take", {take(-1.5), take(0.0), take(-1.0)}, {}, 1, ""},
        {"a take without flicker", {take(0, 0.04), take(0, 0.0)}, {}, 1, ""},
        {"takes too close to call", {take(0.0), take(-0.05)}, {}, std::nullopt, "几个镜次画质相近，没有明显更好的一个"},
        {"one take", {take()}, {}, std::nullopt, "只有一个镜次，不需要挑选"},
        {"a take not measured", {take(0.0), take(-1.5), unmeasured}, {}, std::nullopt, "还有镜次没有画质评分"},
        // The two best are copies of one another: they count once, and the
        // next take is far behind.
        {"copies at the top", {take(0.0), take(0.0), take(-2.0)}, {{0, 1}}, 0, ""},
        // Of copies, the larger picture stands for them, then the higher bit rate.
        {"copies of other sizes", {take(0.0, 0, 400000, 640), take(0.0, 0, 900000, 1280), take(-2.0)}, {{0, 1}}, 1, ""},
        {"copies of other bit rates", {take(0.0, 0, 200000), take(0.0, 0, 600000), take(-2.0)}, {{0, 1}}, 1, ""},
        {"only copies", {take(0.0), take(0.0)}, {{0, 1}}, std::nullopt, "这一组的镜次互为副本，保留哪个都一样"},
        // A copy worse in its picture (here softer, at a higher bit rate)
        // never stands for the clean one.
        {"a degraded copy", {take(0.0, 0, 200000), take(-2.0, 0, 600000), take(-3.0)}, {{0, 1}}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto rating = core::rate_takes(c.takes, [&](size_t a, size_t b) {
            for (const auto& [x, y] : c.copies)
                if ((a == x && b == y) || (a == y && b == x)) return true;
            return false;
        });
        EXPECT_EQ(rating.pick, c.pick);
        EXPECT_EQ(rating.why_none, c.note);
        for (size_t i = 0; i < c.takes.size(); ++i) {
            EXPECT_EQ(rating.takes[i].quality.has_value(), c.takes[i].quality.has_value());
            if (rating.takes[i].quality) {
                EXPECT_GT(*rating.takes[i].quality, 0.0);
                EXPECT_LE(*rating.takes[i].quality, 1.0);
            }
        }
    }
}

TEST(TakeQuality, ExposureIsJudgedAgainstTheScene) {
    auto lit = [](double brightness, double sharpness) {
        core::TakeFacts t = take(sharpness);
        t.quality->brightness = brightness;
        return t;
    };
    // A night scene: every take is dark, the sharp one a little darker than
    // the soft one. Its darkness is the scene's, not a fault of the take.
    const auto night = core::rate_takes({lit(30, 0.0), lit(55, -0.8)});
    ASSERT_EQ(night.pick, std::optional<size_t>(0)) << night.why_none;
    EXPECT_LT(night.takes[0].exposure, 0.05);
    // A take much darker than the others of a well-lit scene is still off.
    const auto day = core::rate_takes({lit(30, 0.0), lit(115, -0.5)});
    ASSERT_EQ(day.pick, std::optional<size_t>(1)) << day.why_none;
    EXPECT_GT(day.takes[0].exposure, 0.3);
    EXPECT_TRUE(has(day.takes[0].problems, "偏暗"));
}

TEST(TakeQuality, ReasonsNameWhatSetsATakeApart) {
    const auto rating = core::rate_takes({take(0.0), take(-1.5, 0.04), take(-1.0, 0, 400000, 320)});
    ASSERT_EQ(rating.pick, std::optional<size_t>(0));
    const auto& best = rating.takes[0];
    EXPECT_TRUE(has(best.strengths, "最清晰")) << ::testing::PrintToString(best.strengths);
    EXPECT_TRUE(has(best.strengths, "没有闪烁"));
    EXPECT_TRUE(best.problems.empty()) << ::testing::PrintToString(best.problems);
    EXPECT_TRUE(has(rating.takes[1].problems, "偏模糊"));
    EXPECT_TRUE(has(rating.takes[1].problems, "有闪烁"));
    EXPECT_TRUE(has(rating.takes[2].problems, "分辨率较低"));
    EXPECT_FALSE(has(rating.takes[2].strengths, "分辨率最高"));
    // The figures for the compare views: scores and the file's own.
    const auto f = core::take_figures(take(0.0), best);
    EXPECT_EQ(f["width"], 640);
    EXPECT_EQ(f["kbps"], 640);
    EXPECT_EQ(f["sharpness"], 1.0);
    EXPECT_TRUE(f["quality"].is_number());
}

}  // namespace
