#pragma once
// The take to keep of one shot, suggested from the takes' technical quality
// (core/take_quality.hpp) and their files' picture size and bit rate.
//
// Each take gets an estimated defect: how much softer it is than the
// sharpest take of the group, how much more noise it carries than the
// cleanest, how much it flickers, how badly it is exposed, how much of it is
// black, frozen or jumping, how much smaller its picture is than the
// largest. Its quality is exp(-defect), between 0 and 1. Sharpness and
// noise are compared within the group: the same shot at the same encoder
// setting, where a take that needs more bits per pixel than its motion,
// structure and sharpness explain carries more noise.
//
// The suggestion is the take with the least defect when it stands out: the
// next candidate's defect is at least PICK_MARGIN higher; otherwise there is
// none, and the group says why. Takes that are copies of one another (the
// same file, or pictures that are nearly the same) count as one candidate:
// the one with the largest picture, then the highest bit rate.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/take_quality.hpp"

namespace ostrel::core {

inline constexpr double PICK_MARGIN = 0.04;

// One take as the rule sees it.
struct TakeFacts {
    std::optional<ClipQuality> quality;  // nothing: not measured (yet)
    long long width = 0, height = 0;     // picture size, 0 unknown
    double seconds = 0;                  // length, 0 unknown
    long long bytes = 0;                 // file size, 0 unknown
};

// What the rule says of one take.
struct TakeRating {
    std::optional<double> quality;   // 0-1, nothing when it was not measured
    double defect = 0;
    // The parts of the defect, for the compare views.
    double softness = 0, noise = 0, flicker = 0, exposure = 0, gaps = 0, size = 0;
    std::vector<std::string> strengths;  // where it is the best of its group ("最清晰", ...)
    std::vector<std::string> problems;   // what is wrong with it ("偏模糊", ...)
};

struct GroupRating {
    std::vector<TakeRating> takes;  // beside the input
    std::optional<size_t> pick;     // the suggested take
    std::string why_none;           // when there is no suggestion: why, in words
};

// `copies(i, j)`: takes i and j are copies of one another (called only for
// pairs that matter, i < j or j < i). Empty: none are.
GroupRating rate_takes(const std::vector<TakeFacts>& takes,
                       const std::function<bool(size_t, size_t)>& copies = {});

// A take's figures for the compare views: sharpness, noise and flicker as
// plain numbers, with the file's picture size and bit rate.
nlohmann::ordered_json take_figures(const TakeFacts& take, const TakeRating& rating);

}  // namespace ostrel::core
