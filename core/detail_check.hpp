#pragma once
// Similarities near the cut adjusted by the geometric check of local detail
// (core/detail.hpp).
//
// Which pairs are checked: each clip's nearest clips (at most `neighbours`
// of them) whose similarity is at least the cut less `band`. A clip of the
// board looks for them among the board's clips only, so clips added later
// never change the board's own numbers; a clip added since looks among all.
// A pair is checked when either clip has the other among its nearest.
//
// How a checked pair changes: when its frames share at least `matched`
// consistent matches it is at least the cut plus `margin`: the same scene
// seen again. When its measure reaches the cut less `margin`, each clip
// matches some other of its nearest clips at least that well and `contrast`
// times better than this pair, and no clip matches both of them that well,
// it is at most the cut less `drop`: two scenes that only look alike, each
// seen again by takes of its own. Few matches alone are no evidence against
// a pair (a blurred take, a take far apart in scale or framing shares few
// details with the others of its shot). The drop
// is a clear cut deep, so that such pairs never split the batch's own widest
// gap into two narrower ones. Every other pair keeps its measure, and so does
// every pair of clips without detail.
//
// The adjusted values are a function of the board and the two clips alone,
// whichever other clips a view compares, so the plot, the compare view, a
// split and a scan's placement all show the same numbers.
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/batch_adapt.hpp"
#include "core/detail.hpp"
#include "core/fingerprint.hpp"
#include "core/grouping.hpp"
#include "core/similarity.hpp"

namespace ostrel::core {

struct DetailRules {
    int neighbours = 8;
    double band = 0.25;
    double margin = 0.1;    // a matched pair is at least the cut plus this
    double drop = 0.35;     // a contradicted one at most the cut less this
    int matched = 16;       // matches that frames of unrelated scenes do not reach
    double contrast = 2.5;  // a clearly better match: this many times as many
    double alike = 1.5;     // a match below this many times as many counts as about as good
    double spread = 0.4;    // nearest clips at most this far below a clip's nearest
};

class DetailCheck {
public:
    // The points of clip k, or nothing; called from several threads at once.
    using PointsOf = std::function<std::optional<ClipPoints>(size_t)>;

    // `fitted`: every clip that may be compared, as similarity_matrix sees
    // them with Centring::none (fitted to the board); `board[k]` tells
    // whether clip k is one of the board's own (empty: all are). `cut`: the
    // board's suggested threshold; without one nothing is adjusted.
    DetailCheck(std::vector<VideoInfo> fitted, std::vector<char> board, std::optional<double> cut, PointsOf points,
                DetailRules rules = {});
    // The same with the score of a pair given (-1: no detail to compare);
    // called from several threads at once.
    using ScoreOf = std::function<int(size_t, size_t)>;
    DetailCheck(std::vector<VideoInfo> fitted, std::vector<char> board, std::optional<double> cut, ScoreOf score,
                DetailRules rules = {});

    size_t size() const { return n_; }
    std::optional<double> cut() const { return cut_; }

    // A triangle over exactly these clips, in their order, adjusted in place
    // (the neighbours are read from it; the scores are found on all cores).
    void adjust(SimTriangle& measured);

    // The adjusted similarity of clips i and j, given their measure.
    double adjusted(size_t i, size_t j, double measured);

    // How many pairs were scored so far (for benchmarks).
    size_t scored() const { return scores_.size(); }

    // What the check saw of a pair, for looking at its outcome: whether it
    // is checked, its score (-1: a clip without points), and each clip's best
    // score with another of its nearest.
    struct Seen {
        bool listed = false;
        int score = -1, best_i = -1, best_j = -1;
    };
    Seen seen(size_t i, size_t j);

private:
    using Neighbours = std::vector<std::pair<std::uint32_t, float>>;  // nearest first
    const Neighbours& neighbours(size_t i);
    void trim(Neighbours& list) const;
    void take_neighbours(const SimTriangle& measured);
    const std::optional<ClipPoints>& points(size_t i);
    // The pair's count of matches, or the lower of it and `need` (no more
    // is looked for).
    int score(size_t i, size_t j, int need);
    double decide(size_t i, size_t j, double measured);
    bool listed(size_t i, size_t j);
    bool tied(size_t i, size_t j);
    // The same from the scores found so far alone (every list made).
    bool tied_by_known(size_t i, size_t j) const;
    // Clips whose points a whole check holds at once; more are scored a
    // frame at a time.
    static constexpr size_t MAX_HELD_CLIPS = 12000;
    static std::uint64_t key(size_t i, size_t j);

    bool on_board(size_t i) const { return board_.empty() || board_[i]; }

    std::vector<VideoInfo> fitted_;
    std::optional<SimilarityRows> rows_;  // made on the first row asked for
    std::vector<char> board_;
    std::optional<double> cut_;
    PointsOf points_of_;
    ScoreOf score_of_;
    DetailRules rules_;
    std::vector<std::optional<Neighbours>> neighbours_;
    size_t n_;                 // clips (fitted_ is let go once all are listed)
    bool all_listed_ = false;  // every clip's list made (from a whole table)
    struct Score {
        int value;  // -1: no detail to compare
        int cap;    // the count was looked for up to this
    };
    std::unordered_map<std::uint64_t, Score> scores_;
    std::unordered_map<size_t, std::optional<ClipPoints>> points_;
};

// The similarities a batch is grouped by when it is all the board: `infos`
// weighted and centred by `fit`, measured, and checked for detail at the
// fit's cut (points[k] of clip k; missing or short: no detail).
// The cut is the one the pairs were checked at, when it was suggested for
// the whole batch (nothing: none checked, or from a sample of a larger one).
struct CheckedSimilarity {
    SimMatrix sim;
    std::optional<double> cut;
};
CheckedSimilarity checked_similarity(std::span<const VideoInfo> infos, const BatchFit& fit,
                                     const std::vector<std::optional<ClipPoints>>& points, const DetailRules& rules = {});

// The threshold to suggest for checked similarities: the suggestion of
// `history` kept within [cut, cut + margin] when pairs were checked at
// `cut`, and never below ALIKE_LEVEL. The check decided the pairs around the
// cut; a lower threshold would merge pairs it found no support for, a higher
// one part those it raised. Nothing when fewer than three clips are compared
// or no two of them are alike (every clip its own shot): there is no cut to
// suggest, and merges at 1 or above (copies of one take) are no evidence of
// one.
std::optional<double> checked_suggestion(const MergeHistory& history, std::optional<double> cut,
                                         const DetailRules& rules = {});

// Why checked_suggestion gives nothing, if it does.
enum class NoSuggestion { none, too_few, all_distinct };
NoSuggestion why_no_suggestion(const MergeHistory& history);

}  // namespace ostrel::core
