#include "core/take_pick.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace ostrel::core {

namespace {

// How each figure turns into defect, fitted on the training corpora (takes
// of one shot with known defocus, sensor noise and flicker; see
// bench/bench_takes.cpp; least squares of the defocus and of the noise, the
// takes of one shot compared with each other) and checked on footage
// degraded with ffmpeg.
// Softness: how far a take's sharpness and crispness fall below the
// sharpest take's.
constexpr double SHARPNESS_WEIGHT = 0.203;
constexpr double CRISPNESS_WEIGHT = 0.315;
// Noise: the bits per pixel a take needs beyond what its motion, its
// picture's structure and its sharpness explain (log units), above the
// cleanest take's: noise is what no encoder can predict.
constexpr double BITS_WEIGHT = 0.577;
constexpr double MOTION_BITS = 0.19;
constexpr double DETAIL_BITS = 0.1;
constexpr double SHARP_BITS = 0.36;  // per unit of the softness scale
constexpr double SPECKLE_ONLY = 0.225;    // weight of the speckle when the bit rate is not known
constexpr double AS_SHARP = 0.4;          // takes this much softer save bits of their own
constexpr double NOISY_SPECKLE = 0.3;     // speckle above the group's least that marks visible noise
constexpr double FLICKER_WEIGHT = 14.0;   // per unit of flicker ...
constexpr double FLICKER_SLACK = 0.01;    // ... beyond what motion alone gives
constexpr double MID_GREY = 118.0;        // a well-exposed picture's mean luma
// log(1.8): darker or brighter than this, both than a well-exposed picture
// and than the group's best-exposed take, is off.
constexpr double EXPOSURE_SLACK = 0.59;
constexpr double EXPOSURE_WEIGHT = 1.5;
constexpr double CLIP_SLACK = 0.05;       // share of clipped or crushed pixels a picture may have
constexpr double CLIP_WEIGHT = 2.0;
constexpr double GAP_WEIGHT = 2.0;        // per share of black or frozen frames beyond the group's usual
constexpr double SIZE_WEIGHT = 0.5;       // per halving of the picture's pixels

// A lead this large in one part of the defect is worth saying; a part this
// large is a problem worth saying.
constexpr double WORTH_SAYING = 0.12;
constexpr double A_PROBLEM = 0.35;

struct Figures {
    bool rated = false;
    double sharp = 0, noise = 0;
    bool has_bits = false;
    double pixels = 0, bits = 0;  // pixels of a frame; bits per second
};

double log_bits_per_pixel(const TakeFacts& t) {
    return std::log(static_cast<double>(t.bytes) * 8.0 / t.seconds / (static_cast<double>(t.width) * t.height));
}

bool has_size(const TakeFacts& t) { return t.width > 0 && t.height > 0; }
bool has_bits(const TakeFacts& t) { return has_size(t) && t.seconds > 0 && t.bytes > 0; }

void add_unique(std::vector<std::string>& list, const char* text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

}  // namespace

GroupRating rate_takes(const std::vector<TakeFacts>& takes, const std::function<bool(size_t, size_t)>& copies) {
    const size_t n = takes.size();
    GroupRating out;
    out.takes.resize(n);
    if (n == 0) {
        out.why_none = "这一组没有镜次";
        return out;
    }
    // The noise level from the bits only when every take's are known, so
    // that all are measured alike.
    bool bits_all = true, size_all = true;
    size_t rated = 0;
    for (const auto& t : takes) {
        bits_all = bits_all && has_bits(t);
        size_all = size_all && has_size(t);
        rated += t.quality.has_value();
    }
    // What the group's takes have as a rule (the median of a figure): a
    // black background, a burnt-out sky, a still shot, a fade from black are
    // the scene's, in every take of it, not a fault of one.
    auto usual = [&](double ClipQuality::*figure) {
        std::vector<double> v;
        for (const auto& t : takes)
            if (t.quality) v.push_back((*t.quality).*figure);
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    // Noise that survived the encoding adds fine detail, which must not
    // count as crispness: a take with clearly more speckle than the group's
    // least speckled is no crisper than the crispest of those.
    double least_speckle = 1;
    for (const auto& t : takes)
        if (t.quality) least_speckle = std::min(least_speckle, t.quality->speckle);
    double clean_crispness = -std::numeric_limits<double>::infinity();
    for (const auto& t : takes)
        if (t.quality && t.quality->speckle <= least_speckle + NOISY_SPECKLE)
            clean_crispness = std::max(clean_crispness, t.quality->crispness);

    std::vector<Figures> fig(n);
    double best_sharp = -std::numeric_limits<double>::infinity();
    double most_pixels = 0;
    for (size_t i = 0; i < n; ++i) {
        const TakeFacts& t = takes[i];
        Figures& f = fig[i];
        if (has_size(t)) {
            f.pixels = static_cast<double>(t.width) * static_cast<double>(t.height);
            most_pixels = std::max(most_pixels, f.pixels);
        }
        if (has_bits(t)) f.bits = static_cast<double>(t.bytes) * 8.0 / t.seconds;
        if (!t.quality) continue;
        const ClipQuality& q = *t.quality;
        f.rated = true;
        const double crisp = q.speckle > least_speckle + NOISY_SPECKLE ? std::min(q.crispness, clean_crispness) : q.crispness;
        f.sharp = SHARPNESS_WEIGHT * q.sharpness + CRISPNESS_WEIGHT * crisp;
        f.noise = bits_all ? BITS_WEIGHT * log_bits_per_pixel(t) - MOTION_BITS * std::log1p(q.motion) -
                               DETAIL_BITS * q.detail - SHARP_BITS * f.sharp
                           : SPECKLE_ONLY * std::log(1e-3 + q.speckle);
        best_sharp = std::max(best_sharp, f.sharp);
    }

    // How far each take's brightness is from a well-exposed picture's; a
    // take is off only when it is off both from that and from the group's
    // best-exposed take (a night scene is dark in every take).
    auto off_of = [](double brightness) { return brightness > 0 ? std::abs(std::log(brightness / MID_GREY)) : 10.0; };
    double best_brightness = MID_GREY, least_off = std::numeric_limits<double>::infinity();
    for (const auto& t : takes)
        if (t.quality && off_of(t.quality->brightness) < least_off) {
            least_off = off_of(t.quality->brightness);
            best_brightness = t.quality->brightness;
        }
    const double clipped_limit = usual(&ClipQuality::clipped) + CLIP_SLACK;
    const double crushed_limit = usual(&ClipQuality::crushed) + CLIP_SLACK;
    const double usual_black = usual(&ClipQuality::black), usual_frozen = usual(&ClipQuality::frozen);

    for (size_t i = 0; i < n; ++i) {
        const TakeFacts& t = takes[i];
        TakeRating& r = out.takes[i];
        if (size_all && most_pixels > 0 && fig[i].pixels < most_pixels) {
            r.size = SIZE_WEIGHT * std::log2(most_pixels / fig[i].pixels);
            add_unique(r.problems, "分辨率较低");
        }
        if (!t.quality) continue;
        const ClipQuality& q = *t.quality;
        r.softness = best_sharp - fig[i].sharp;
        // Bits beyond the least any take as sharp needs: a softer take saves
        // bits that its sharpness alone does not explain.
        double least_noise = fig[i].noise;
        for (size_t j = 0; j < n; ++j)
            if (fig[j].rated && fig[j].sharp >= fig[i].sharp - AS_SHARP) least_noise = std::min(least_noise, fig[j].noise);
        r.noise = fig[i].noise - least_noise;
        r.flicker = FLICKER_WEIGHT * std::max(0.0, q.flicker - FLICKER_SLACK);
        const double from_best = q.brightness > 0 ? std::abs(std::log(q.brightness / best_brightness)) : 10.0;
        r.exposure = EXPOSURE_WEIGHT * std::max(0.0, std::min(off_of(q.brightness), from_best) - EXPOSURE_SLACK) +
                     CLIP_WEIGHT * (std::max(0.0, q.clipped - clipped_limit) + std::max(0.0, q.crushed - crushed_limit));
        const double black = std::max(0.0, q.black - usual_black), frozen = std::max(0.0, q.frozen - usual_frozen);
        r.gaps = GAP_WEIGHT * (black + frozen + q.jumps);
        r.defect = r.softness + r.noise + r.flicker + r.exposure + r.gaps + r.size;
        r.quality = std::exp(-r.defect);
        if (r.softness >= A_PROBLEM) add_unique(r.problems, "偏模糊");
        if (r.noise >= A_PROBLEM) add_unique(r.problems, "噪点偏多");
        if (r.flicker >= A_PROBLEM) add_unique(r.problems, "有闪烁");
        if (q.brightness < MID_GREY / std::exp(EXPOSURE_SLACK)) add_unique(r.problems, "偏暗");
        if (q.brightness > MID_GREY * std::exp(EXPOSURE_SLACK)) add_unique(r.problems, "偏亮");
        if (q.clipped > clipped_limit) add_unique(r.problems, "高光过曝");
        if (q.crushed > crushed_limit) add_unique(r.problems, "暗部死黑");
        if (black > 0) add_unique(r.problems, "有黑场");
        if (frozen > 0) add_unique(r.problems, "有定格画面");
        if (q.jumps > 0) add_unique(r.problems, "画面跳动");
    }

    // Where a take is clearly the best of its group.
    if (rated >= 2) {
        auto best_by = [&](auto value, double clear) -> std::optional<size_t> {
            // value(i): higher is better; the best must lead the rest by `clear`.
            std::optional<size_t> top;
            double first = -std::numeric_limits<double>::infinity(), second = first;
            for (size_t i = 0; i < n; ++i) {
                if (!fig[i].rated) continue;
                const double v = value(i);
                if (v > first) {
                    second = first;
                    first = v;
                    top = i;
                } else if (v > second) {
                    second = v;
                }
            }
            if (top && first - second >= clear) return top;
            return std::nullopt;
        };
        if (auto i = best_by([&](size_t k) { return fig[k].sharp; }, WORTH_SAYING)) add_unique(out.takes[*i].strengths, "最清晰");
        if (auto i = best_by([&](size_t k) { return -fig[k].noise; }, WORTH_SAYING))
            add_unique(out.takes[*i].strengths, "噪点最少");
        const bool any_flicker = std::any_of(out.takes.begin(), out.takes.end(), [](const TakeRating& r) { return r.flicker >= WORTH_SAYING; });
        const bool any_exposure = std::any_of(out.takes.begin(), out.takes.end(), [](const TakeRating& r) { return r.exposure >= WORTH_SAYING; });
        const bool any_gaps = std::any_of(out.takes.begin(), out.takes.end(), [](const TakeRating& r) { return r.gaps > 0; });
        for (size_t i = 0; i < n; ++i) {
            if (!fig[i].rated) continue;
            TakeRating& r = out.takes[i];
            if (any_flicker && r.flicker == 0) add_unique(r.strengths, "没有闪烁");
            if (any_exposure && r.exposure == 0) add_unique(r.strengths, "曝光正常");
            if (any_gaps && r.gaps == 0) add_unique(r.strengths, "画面连贯");
        }
    }
    if (size_all && n >= 2) {
        size_t largest = 0, count = 0;
        for (size_t i = 0; i < n; ++i)
            if (fig[i].pixels == most_pixels) {
                largest = i;
                ++count;
            }
        if (count == 1) add_unique(out.takes[largest].strengths, "分辨率最高");
    }

    // The candidates: copies of one another count once.
    if (n < 2) {
        out.why_none = "只有一个镜次，不需要挑选";
        return out;
    }
    if (rated < n) {
        out.why_none = rated == 0 ? "还没有画质评分" : "还有镜次没有画质评分";
        return out;
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return out.takes[a].defect < out.takes[b].defect; });
    auto picture_defect = [&](size_t i) {
        const TakeRating& r = out.takes[i];
        return r.softness + r.flicker + r.exposure + r.gaps;
    };
    auto same_picture = [&](size_t a, size_t b) {
        return std::abs(picture_defect(a) - picture_defect(b)) < A_PROBLEM &&
               std::abs(takes[a].quality->speckle - takes[b].quality->speckle) <= NOISY_SPECKLE;
    };
    struct Candidate {
        size_t shown;   // the take suggested for the class
        double defect;  // the least defect in the class (its members show the same picture)
        std::vector<size_t> members;
    };
    std::vector<Candidate> classes;
    for (size_t i : order) {
        Candidate* home = nullptr;
        // Copies of one take differ in their files (size, bit rate), not in
        // their pictures: a take alike in picture but worse in it by a
        // problem worth saying (a degraded copy: softer, noisier,
        // flickering) is a candidate of its own and never stands for the
        // class.
        if (copies)
            for (auto& c : classes)
                if (same_picture(c.members.front(), i) &&
                    std::any_of(c.members.begin(), c.members.end(), [&](size_t m) { return copies(m, i); })) {
                    home = &c;
                    break;
                }
        if (!home) {
            classes.push_back({i, out.takes[i].defect, {i}});
            continue;
        }
        home->members.push_back(i);
        // Of copies, the largest picture, then the highest bit rate, stands for them.
        auto better_file = [&](size_t a, size_t b) {
            if (fig[a].pixels != fig[b].pixels) return fig[a].pixels > fig[b].pixels;
            return fig[a].bits > fig[b].bits;
        };
        if (better_file(i, home->shown)) home->shown = i;
    }
    if (classes.size() < 2) {
        out.why_none = "这一组的镜次互为副本，保留哪个都一样";
        return out;
    }
    if (classes[1].defect - classes[0].defect < PICK_MARGIN) {
        out.why_none = "几个镜次画质相近，没有明显更好的一个";
        return out;
    }
    out.pick = classes[0].shown;
    // Better on the whole, though no one part sets it apart.
    if (out.takes[*out.pick].strengths.empty()) out.takes[*out.pick].strengths.emplace_back("综合画质最好");
    return out;
}

nlohmann::ordered_json take_figures(const TakeFacts& take, const TakeRating& rating) {
    using json = nlohmann::ordered_json;
    auto score = [](double defect) { return std::round(std::exp(-defect) * 100) / 100; };
    json j = json::object();
    j["quality"] = rating.quality ? json(std::round(*rating.quality * 100) / 100) : json(nullptr);
    if (take.quality) {
        j["sharpness"] = score(rating.softness);
        j["noise"] = score(rating.noise);
        j["flicker"] = std::round(take.quality->flicker * 1000) / 10;  // per cent
        j["exposure"] = score(rating.exposure);
        j["brightness"] = std::round(take.quality->brightness);
        j["black"] = std::round(take.quality->black * 100);
        j["frozen"] = std::round(take.quality->frozen * 100);
        j["jumps"] = std::round(take.quality->jumps * 100);
    }
    if (has_size(take)) {
        j["width"] = take.width;
        j["height"] = take.height;
    }
    if (has_bits(take))
        j["kbps"] = std::round(static_cast<double>(take.bytes) * 8.0 / take.seconds / 1000.0);
    return j;
}

}  // namespace ostrel::core
