#pragma once
// The projects the crash harness runs its operations on.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/crash/crash_support.hpp"
#include "webgui/shell/backend.hpp"

namespace ostrel::crash {

// Real clips made by ffmpeg: sixteen of a few hundred kilobytes (four shots
// of four takes) for the exports, eight tiny ones for analysis and scanning.
struct ClipSet {
    std::vector<fs::path> large, small;
};
ClipSet make_clips(const fs::path& dir);

// A Backend's options on the layout's folders, as every run opens it.
BackendOptions backend_options(const Layout& l);

// The operation cases, in the order they run.
std::vector<std::string> case_names();

// The large clips analysed into one project at the layout `run` (which
// must be the folder every run uses: the registry stores the source
// folder's path), moved to `base`.
fs::path prepare_base(const ClipSet& clips, const Layout& run, const fs::path& base);

// Prepares the project of case `name` at `run`, from `base` or afresh,
// then moves it to `tpl`.
OpCase prepare_case(const std::string& name, const ClipSet& clips, const fs::path& base, const Layout& run,
                    const fs::path& tpl);

}  // namespace ostrel::crash
