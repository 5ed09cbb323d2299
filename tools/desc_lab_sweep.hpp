#pragma once
#include <string>
#include <vector>

namespace ostrel::tools::desc_lab {

// `desc_lab sweep RAW LABELS PCA MODES SETS...`: cross-checked projection
// experiments over a grid of parameters read from the standard input.
int cmd_sweep(const std::vector<std::string>& a);

}  // namespace ostrel::tools::desc_lab
