#include "core/take_pick.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace ostrel::core {

namespace {

// How each figure turns into defect, learned on the training corpora (takes
// of one shot with known defocus, sensor noise and flicker; see
// bench/bench_takes.cpp) and checked on footage degraded with ffmpeg.
constexpr double SOFTNESS_WEIGHT = 0.6;   // per unit of sharpness below the sharpest take ...
constexpr double SOFTNESS_SLACK = 0.3;    // ... beyond what takes of one shot differ by anyway
constexpr double NOISE_WEIGHT = 0.45;     // per unit of the noise level above the cleanest take's
// The bits a take's motion and its picture's structure explain (log units
// per log unit): what is left is noise, which no encoder can predict.
constexpr double MOTION_BITS = 0.5;
constexpr double DETAIL_BITS = 0.15;
constexpr double SHARP_BITS = 0.15;
constexpr double SPECKLE_ONLY = 0.5;      // weight of the speckle when the bit rate is not known
constexpr double FLICKER_WEIGHT = 14.0;   // per unit of flicker ...
constexpr double FLICKER_SLACK = 0.01;    // ... beyond what motion alone gives
constexpr double MID_GREY = 118.0;        // a well-exposed picture's mean luma
constexpr double EXPOSURE_SLACK = 0.59;   // log(1.8): darker or brighter than this is off
constexpr double EXPOSURE_WEIGHT = 0.6;
constexpr double CLIP_SLACK = 0.05;       // share of clipped or crushed pixels a picture may have
constexpr double CLIP_WEIGHT = 2.0;
constexpr double GAP_WEIGHT = 2.0;        // per share of black or frozen frames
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
    std::vector<Figures> fig(n);
    double best_sharp = -std::numeric_limits<double>::infinity(), best_noise = std::numeric_limits<double>::infinity();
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
        f.sharp = q.sharpness;
        f.noise = bits_all ? log_bits_per_pixel(t) - MOTION_BITS * std::log1p(q.motion) - DETAIL_BITS * q.detail -
                               SHARP_BITS * q.sharpness
                           : SPECKLE_ONLY * std::log(1e-3 + q.speckle);
        best_sharp = std::max(best_sharp, f.sharp);
        best_noise = std::min(best_noise, f.noise);
    }

    for (size_t i = 0; i < n; ++i) {
        const TakeFacts& t = takes[i];
        TakeRating& r = out.takes[i];
        if (size_all && most_pixels > 0 && fig[i].pixels < most_pixels) {
            r.size = SIZE_WEIGHT * std::log2(most_pixels / fig[i].pixels);
            add_unique(r.problems, "分辨率较低");
        }
        if (!t.quality) continue;
        const ClipQuality& q = *t.quality;
        r.softness = SOFTNESS_WEIGHT * std::max(0.0, best_sharp - fig[i].sharp - SOFTNESS_SLACK);
        r.noise = NOISE_WEIGHT * std::max(0.0, fig[i].noise - best_noise);
        r.flicker = FLICKER_WEIGHT * std::max(0.0, q.flicker - FLICKER_SLACK);
        const double off = q.brightness > 0 ? std::abs(std::log(q.brightness / MID_GREY)) : 10.0;
        r.exposure = EXPOSURE_WEIGHT * std::max(0.0, off - EXPOSURE_SLACK) +
                     CLIP_WEIGHT * (std::max(0.0, q.clipped - CLIP_SLACK) + std::max(0.0, q.crushed - CLIP_SLACK));
        r.gaps = GAP_WEIGHT * (q.black + q.frozen + q.jumps);
        r.defect = r.softness + r.noise + r.flicker + r.exposure + r.gaps + r.size;
        r.quality = std::exp(-r.defect);
        if (r.softness >= A_PROBLEM) add_unique(r.problems, "偏模糊");
        if (r.noise >= A_PROBLEM) add_unique(r.problems, "噪点偏多");
        if (r.flicker >= A_PROBLEM) add_unique(r.problems, "有闪烁");
        if (q.brightness < MID_GREY / std::exp(EXPOSURE_SLACK)) add_unique(r.problems, "偏暗");
        if (q.brightness > MID_GREY * std::exp(EXPOSURE_SLACK)) add_unique(r.problems, "偏亮");
        if (q.clipped > CLIP_SLACK) add_unique(r.problems, "高光过曝");
        if (q.crushed > CLIP_SLACK) add_unique(r.problems, "暗部死黑");
        if (q.black > 0) add_unique(r.problems, "有黑场");
        if (q.frozen > 0) add_unique(r.problems, "有定格画面");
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
        if (auto i = best_by([&](size_t k) { return fig[k].sharp; }, SOFTNESS_SLACK)) add_unique(out.takes[*i].strengths, "最清晰");
        if (auto i = best_by([&](size_t k) { return -NOISE_WEIGHT * fig[k].noise; }, WORTH_SAYING))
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
    struct Candidate {
        size_t shown;   // the take suggested for the class
        double defect;  // the least defect in the class (its members show the same picture)
        std::vector<size_t> members;
    };
    std::vector<Candidate> classes;
    for (size_t i : order) {
        Candidate* home = nullptr;
        if (copies)
            for (auto& c : classes)
                if (std::any_of(c.members.begin(), c.members.end(), [&](size_t m) { return copies(m, i); })) {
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
