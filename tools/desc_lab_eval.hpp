#pragma once
// How well the descriptor experiments group: clips' labels, the scores of a
// grouping at the suggested threshold and around the true cut, and a
// learned projection applied to frame sets.
#include <Eigen/Core>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tools/evaluate.hpp"
#include "tools/lab_pipeline.hpp"
#include "tools/projection.hpp"

namespace ostrel::tools::desc_lab {

namespace fs = std::filesystem;

// labels.json: each clip's shot, by the clip's name without its suffix.
std::map<std::string, std::string> load_labels(const fs::path& p);

struct Eval {
    Scores s;
    double best_f1 = 0, thr = 0;
    int groups = 0;
    double last_within = 0, first_cross = 0;  // merge values around the true cut
    double bottom_gap = 0;                     // largest gap after the first impure merge
};

// Clip similarities from each clip's projected frames (LAB_NOPEN: equal
// frame counts, no duration penalty).
Eigen::MatrixXd clip_similarity(const std::vector<Mat>& frames);

// The clips of `frames` grouped as the pipeline groups them, scored against
// `labels`; with LAB_DETAIL, the merges and each shot's spread printed
// (clips named by `names` when given).
Eval evaluate(const std::vector<Mat>& frames, const std::vector<std::string>& labels,
              const std::vector<std::string>* names = nullptr);
void print_eval(const std::string& tag, const Eval& e);

// The frames projected by `pr`, then `post`: "l2", "powA", "rffS_D" (random
// Fourier features), "+l2".
std::vector<Mat> apply(const std::vector<Mat>& frames, const Projection& pr, const std::string& post);

}  // namespace ostrel::tools::desc_lab
