#pragma once
// The media summary of one clip, built from ffprobe's parsed JSON output;
// kept apart from running the tool so it can be checked on any input.
#include <filesystem>
#include <string>
#include <vector>

#include "webgui/shell/json.hpp"

namespace ostrel {

// The summary ("文件名", "分辨率", "时长(秒)", "帧率", "视频编码", "音频编码",
// "文件大小(MB)", "路径", then "码率(kbps)" and "修改时间") of `probe`
// ({"streams": [...], "format": {...}} as ffprobe writes it) for the file at
// `current_place`, last modified at `modified` ("YYYY-MM-DD HH:MM" or "").
json media_summary(const json& probe, const std::filesystem::path& current_place,
                   const std::string& modified = "");

class Backend;

// Takes clips out of the open project: out of every group, their records
// and their fingerprints held in memory.
void drop_clips(Backend& b, const std::vector<std::string>& origs);

// Drops the groups that list no clip.
void drop_empty_groups(json& groups);

// `value` rounded to `decimals` places, exact ties to the even digit, judged
// on the exact binary value as decimal rounding of a double does.
double round_half_even(double value, int decimals);

}  // namespace ostrel
