// Local detail of frames and the geometric check between clips: points made
// by the descriptor from real pictures, their cache bytes, their matching,
// and the rules by which checked pairs change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "core/detail.hpp"
#include "core/detail_check.hpp"
#include "core/features/detail_points.hpp"
#include "core/features/extractor.hpp"

namespace ostrel {
namespace {

using core::ClipPoints;
using core::FramePoints;
using core::features::RgbImage;

// A picture full of detail: discs of random colours and sizes on a grey
// ground, the kind of place whose neighbouring parts look alike overall.
RgbImage scene(int w, int h, unsigned seed) {
    RgbImage img{w, h, std::vector<std::uint8_t>(size_t(w) * size_t(h) * 3, 110)};
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(0, 1);
    for (int k = 0; k < w * h / 300; ++k) {
        const float cx = u(gen) * float(w), cy = u(gen) * float(h), r = 3 + u(gen) * 14;
        const std::uint8_t c[3] = {std::uint8_t(u(gen) * 255), std::uint8_t(u(gen) * 255), std::uint8_t(u(gen) * 255)};
        for (int y = std::max(0, int(cy - r)); y < std::min(h, int(cy + r) + 1); ++y)
            for (int x = std::max(0, int(cx - r)); x < std::min(w, int(cx + r) + 1); ++x)
                if ((float(x) - cx) * (float(x) - cx) + (float(y) - cy) * (float(y) - cy) <= r * r)
                    for (int ch = 0; ch < 3; ++ch) img.rgb[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(ch)] = c[ch];
    }
    return img;
}

// The part [x0, x0 + cw) x [y0, y0 + ch) of `img` resampled to w x h
// (bilinear), its brightness times `gain`: a take's framing and grade.
RgbImage view(const RgbImage& img, double x0, double y0, double cw, double ch, int w, int h, double gain = 1.0) {
    RgbImage out{w, h, std::vector<std::uint8_t>(size_t(w) * size_t(h) * 3)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double sx = std::clamp(x0 + (x + 0.5) * cw / w - 0.5, 0.0, img.width - 1.001);
            const double sy = std::clamp(y0 + (y + 0.5) * ch / h - 0.5, 0.0, img.height - 1.001);
            const int ix = int(sx), iy = int(sy);
            const double fx = sx - ix, fy = sy - iy;
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int xx, int yy) { return double(img.rgb[(size_t(yy) * size_t(img.width) + size_t(xx)) * 3 + size_t(c)]); };
                const double v = (at(ix, iy) * (1 - fx) + at(ix + 1, iy) * fx) * (1 - fy) +
                                 (at(ix, iy + 1) * (1 - fx) + at(ix + 1, iy + 1) * fx) * fy;
                out.rgb[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(c)] = std::uint8_t(std::clamp(v * gain, 0.0, 255.0));
            }
        }
    return out;
}

FramePoints points_of(const RgbImage& img) {
    const auto& ex = core::default_extractor();
    core::features::FrameDetail detail;
    (void)ex.describe_rgb(img, &detail);
    auto p = ex.detail_points(detail);
    EXPECT_TRUE(p.has_value());
    return p.value_or(FramePoints{});
}

TEST(Detail, TakesOfOnePlaceMatchAndItsNeighbouringPartDoesNot) {
    const RgbImage place = scene(1280, 360, 5);
    // Two shots: the left and the right half of one place.
    const FramePoints left = points_of(view(place, 0, 0, 640, 360, 320, 180));
    const FramePoints right = points_of(view(place, 640, 0, 640, 360, 320, 180));
    // Another take of the left half: closer in, shifted, brighter.
    const FramePoints take = points_of(view(place, 60, 30, 560, 315, 320, 180, 1.15));
    ASSERT_GT(left.points.size(), 100u);
    EXPECT_EQ(left, points_of(view(place, 0, 0, 640, 360, 320, 180)));  // the same on every run

    const int same = core::frame_matches(left, take), other = core::frame_matches(left, right);
    EXPECT_GE(same, core::DetailRules{}.matched) << "takes of one place";
    EXPECT_LT(other, core::DetailRules{}.matched / 2) << "neighbouring parts";
    EXPECT_EQ(core::frame_matches(take, left), same);
    EXPECT_EQ(core::frame_matches(right, left), other);

    ClipPoints a, b;
    a.frames = {left, left};
    b.frames = {right, take};
    EXPECT_EQ(core::detail_score(a, b), same);  // frame by frame, the better
}

TEST(Detail, CacheBytesReadBackAndAnythingElseIsNone) {
    ClipPoints p;
    p.frames[0] = points_of(view(scene(320, 180, 2), 0, 0, 320, 180, 320, 180));
    p.frames[1].width = 48;
    p.frames[1].height = 48;  // a frame without points
    const std::string bytes = core::encode_points(p);
    EXPECT_EQ(core::decode_points(bytes), p);
    std::string unsorted = core::encode_points(ClipPoints{{FramePoints{4, 4, {{1, 1, 9, {}}, {2, 2, 3, {}}}}, {}}});
    for (const std::string& bad : {std::string(), bytes.substr(0, bytes.size() - 1), bytes + "x",
                                   "OSTDETL2" + bytes.substr(8), unsorted})
        EXPECT_FALSE(core::decode_points(bad).has_value()) << bad.size();
}

TEST(Detail, TheFramesKeptAreTheMiddlesOfTheFirstAndLastSegments) {
    const std::vector<std::pair<int, std::array<int, 2>>> cases = {
        {1, {0, 0}}, {2, {0, 1}}, {3, {0, 2}}, {4, {0, 2}}, {6, {0, 4}}, {10, {1, 7}}, {12, {1, 9}}};
    for (const auto& [n, want] : cases) EXPECT_EQ(core::detail_frames(n), want) << n;
}

// The rules, with the similarities of crafted fingerprints and the scores
// given: clips of two neighbouring parts of one place (A, B) look alike
// overall; their takes share detail, the parts do not.
class CheckRules : public ::testing::Test {
protected:
    // Rows along e0 with a little of e`k`: all of them about equally alike.
    static core::VideoInfo clip(int k, float mix) {
        core::Fingerprint f = core::Fingerprint::Zero(3, 12);
        for (int r = 0; r < 3; ++r) f(r, 0) = 1, f(r, k) = mix;
        return {"", f, 5};
    }
    double measured(size_t i, size_t j) const { return core::similarity_row(clips, i, core::Centring::none)[j]; }
    core::DetailCheck check(std::vector<char> board = {}) {
        return core::DetailCheck(clips, std::move(board), cut, [this](size_t i, size_t j) {
            const auto it = scores.find({std::min(i, j), std::max(i, j)});
            return it == scores.end() ? 0 : it->second;
        });
    }
    std::vector<core::VideoInfo> clips;
    std::map<std::pair<size_t, size_t>, int> scores;
    double cut = 0.5;
    const double margin = core::DetailRules{}.margin, drop = core::DetailRules{}.drop;
};

TEST_F(CheckRules, PartsThatOnlyLookAlikeFallBelowTheCutAndTakesRiseAboveIt) {
    // a0 a1 a2 | b0 b1 | a3 (a take of A framed far off: below the cut)
    clips = {clip(1, 0.3f), clip(2, 0.3f), clip(3, 0.3f), clip(4, 0.3f), clip(5, 0.3f), clip(6, 1.8f)};
    for (size_t i : {0, 1, 2, 5})
        for (size_t j : {0, 1, 2, 5})
            if (i < j) scores[{i, j}] = 40;
    scores[{3, 4}] = 35;
    ASSERT_GT(measured(0, 3), cut + 0.3);
    ASSERT_LT(measured(0, 5), cut);
    ASSERT_GT(measured(0, 5), cut - core::DetailRules{}.band);
    auto c = check();
    EXPECT_DOUBLE_EQ(c.adjusted(0, 3, measured(0, 3)), cut - drop);       // parts apart
    EXPECT_DOUBLE_EQ(c.adjusted(4, 2, measured(4, 2)), cut - drop);
    EXPECT_DOUBLE_EQ(c.adjusted(0, 1, measured(0, 1)), measured(0, 1));     // takes above: as measured
    EXPECT_DOUBLE_EQ(c.adjusted(0, 5, measured(0, 5)), cut + margin);       // the far take joins

    // The triangle of the whole batch holds the same values.
    core::SimTriangle tri = core::similarity_triangle(clips, core::Centring::none);
    auto whole = check();
    whole.adjust(tri);
    auto lazy = check();
    for (size_t i = 0; i < clips.size(); ++i)
        for (size_t j = i + 1; j < clips.size(); ++j)
            EXPECT_EQ(tri(Eigen::Index(i), Eigen::Index(j)), lazy.adjusted(i, j, measured(i, j))) << i << "," << j;
}

TEST_F(CheckRules, APairIsLeftAsMeasuredWhenTheEvidenceIsNotClear) {
    clips = {clip(1, 0.3f), clip(2, 0.3f), clip(3, 0.3f), clip(4, 0.3f), clip(5, 0.3f)};
    const double m = measured(0, 2);
    struct Case {
        const char* what;
        std::map<std::pair<size_t, size_t>, int> s;
        double expect;
    };
    const std::vector<Case> cases = {
        {"each matches another much better", {{{0, 1}, 40}, {{2, 3}, 40}, {{0, 2}, 5}}, cut - drop},
        // Few matches alone say nothing: a take far off in scale or framing.
        {"a clip whose takes are not here, the other matching its own", {{{2, 3}, 40}, {{0, 2}, 5}}, m},
        {"neither matches anything well", {{{0, 2}, 5}}, m},
        {"one matches another only about as well", {{{0, 1}, 40}, {{2, 3}, 18}, {{0, 2}, 13}}, m},
        {"a third clip matches both", {{{0, 1}, 40}, {{2, 3}, 40}, {{0, 4}, 30}, {{2, 4}, 30}, {{0, 2}, 5}}, m},
        {"no points to compare", {{{0, 1}, 40}, {{2, 3}, 40}, {{0, 2}, -1}}, m},
    };
    for (const auto& c : cases) {
        scores = c.s;
        EXPECT_DOUBLE_EQ(check().adjusted(0, 2, m), c.expect) << c.what;
    }
    // Without a cut nothing changes.
    scores = cases[0].s;
    cut = 0;
    core::DetailCheck none(clips, {}, std::nullopt, [](size_t, size_t) { return 5; });
    EXPECT_DOUBLE_EQ(none.adjusted(0, 2, m), m);
}

TEST_F(CheckRules, ClipsAddedLaterLeaveTheBoardsNumbersAsTheyWere) {
    // The board: a0 a1 b0 b1; added: a2 (a take of A), x (unrelated).
    clips = {clip(1, 0.3f), clip(2, 0.3f), clip(3, 0.3f), clip(4, 0.3f), clip(5, 0.3f), clip(11, 5.0f)};
    scores = {{{0, 1}, 40}, {{2, 3}, 40}, {{0, 4}, 30}, {{1, 4}, 30}, {{0, 2}, 5}, {{1, 3}, 5}, {{2, 4}, 5}};
    const std::vector<char> board = {1, 1, 1, 1, 0, 0};
    auto with_new = check(board);
    std::vector<core::VideoInfo> only(clips.begin(), clips.begin() + 4);
    core::DetailCheck alone(only, {}, cut, [this](size_t i, size_t j) {
        const auto it = scores.find({std::min(i, j), std::max(i, j)});
        return it == scores.end() ? 0 : it->second;
    });
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = i + 1; j < 4; ++j)
            EXPECT_EQ(with_new.adjusted(i, j, measured(i, j)), alone.adjusted(i, j, measured(i, j))) << i << "," << j;
    // The new take is measured against the board as its clips are.
    EXPECT_DOUBLE_EQ(with_new.adjusted(4, 2, measured(4, 2)), cut - drop);
    EXPECT_DOUBLE_EQ(with_new.adjusted(5, 0, measured(5, 0)), measured(5, 0));
}

// The threshold suggested over checked pairs stays where the check decided
// them: no lower than the cut (pairs below it were not raised), no higher
// than the cut plus the margin (pairs raised to there would part again),
// and never below the level at which clips are alike at all.
TEST(Detail, TheSuggestionStaysInTheBandTheCheckDecided) {
    core::SimMatrix sim(4, 4);
    sim << 1.0, 0.9, 0.1, 0.1,  //
        0.9, 1.0, 0.1, 0.1,     //
        0.1, 0.1, 1.0, 0.9,     //
        0.1, 0.1, 0.9, 1.0;
    const core::MergeHistory h = core::_agglomerate(sim);
    const double s = *core::suggest_threshold(h);
    ASSERT_GT(s, core::ALIKE_LEVEL);
    const core::DetailRules rules;
    EXPECT_DOUBLE_EQ(*core::checked_suggestion(h, std::nullopt), s);
    EXPECT_DOUBLE_EQ(*core::checked_suggestion(h, s + 0.3), s + 0.3);
    EXPECT_DOUBLE_EQ(*core::checked_suggestion(h, s - 0.05), s);
    EXPECT_DOUBLE_EQ(*core::checked_suggestion(h, s - 0.3), core::ALIKE_LEVEL);  // not s - 0.3 + margin: below it
    EXPECT_DOUBLE_EQ(*core::checked_suggestion(h, 0.1), core::ALIKE_LEVEL);
}

// No cut is made up where there is none to find: with fewer than three
// clips, or when no two clips are alike; merges of copies (at 1) are no
// evidence of takes and leave the suggestion as it is without them.
TEST(Detail, NoSuggestionForTooFewClipsOrClipsAllDistinct) {
    const auto history = [](std::initializer_list<double> upper) {
        const std::vector<double> u(upper);
        const Eigen::Index n = Eigen::Index(std::lround(std::sqrt(2.0 * double(u.size())) + 0.5));
        core::SimMatrix sim = core::SimMatrix::Identity(n, n);
        size_t k = 0;
        for (Eigen::Index i = 0; i < n; ++i)
            for (Eigen::Index j = i + 1; j < n; ++j) sim(i, j) = sim(j, i) = u[k++];
        return core::_agglomerate(sim);
    };
    struct Case {
        const char* what;
        core::MergeHistory h;
        core::NoSuggestion why;
    };
    const std::vector<Case> cases = {
        {"two clips", history({0.9}), core::NoSuggestion::too_few},
        {"three distinct clips", history({0.3, -0.2, 0.1}), core::NoSuggestion::all_distinct},
        {"four distinct, one pair nearly alike", history({0.39, 0.1, 0.0, 0.2, -0.1, 0.3}), core::NoSuggestion::all_distinct},
        {"a clip, its copy and one other", history({1.0, 0.2, 0.2}), core::NoSuggestion::too_few},
        {"two takes and two others", history({0.8, 0.1, 0.0, 0.1, 0.0, 0.2}), core::NoSuggestion::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::why_no_suggestion(c.h), c.why) << c.what;
        EXPECT_EQ(core::checked_suggestion(c.h, std::nullopt).has_value(), c.why == core::NoSuggestion::none) << c.what;
    }
    // A copy of a clip leaves the suggestion where the clips without it put it.
    const auto without = core::checked_suggestion(history({0.9, 0.1, 0.1, 0.1, 0.1, 0.9}), std::nullopt);
    core::SimMatrix sim(5, 5);
    sim << 1.0, 0.9, 0.1, 0.1, 0.9,  //
        0.9, 1.0, 0.1, 0.1, 1.0,     //
        0.1, 0.1, 1.0, 0.9, 0.1,     //
        0.1, 0.1, 0.9, 1.0, 0.1,     //
        0.9, 1.0, 0.1, 0.1, 1.0;
    const auto with_copy = core::checked_suggestion(core::_agglomerate(sim), std::nullopt);
    ASSERT_TRUE(without && with_copy);
    EXPECT_DOUBLE_EQ(*with_copy, *without);
}

}  // namespace
}  // namespace ostrel
