#pragma once
// What the clips' files say of them (picture size, length, the generator's
// prompt), kept in their records, and the list of what went where built
// from the records and the board: written by every export as "素材清单.csv"
// at the library's top, and by the page operation save_clip_list.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/clip_facts.hpp"
#include "core/clip_list.hpp"
#include "webgui/shell/json.hpp"

namespace ostrel {

class Backend;
struct ExportPlan;

// Puts the facts into a clip's record: "width", "height" and "duration"
// when ffprobe could tell them (0 for a value it did not give); and, when
// the record has no prompt yet, the prompt found and where it came from
// ("prompt_from"). A prompt already there (the user's) is never replaced.
void record_clip_facts(json& rec, const core::ClipFacts& facts);

// Whether a board clip is picked: its BoardClip's "pick" when that is true
// or false, else its record's.
bool clip_pick(const json& board_clip, const json& rec);

// Where an exported clip's file lies in the library, from its record's
// "rel": (group folder, file name).
std::pair<std::string, std::string> library_place(const json& rec, const std::string& orig);

// The list of an export plan's clips (those it writes and those already in
// the library), as CSV text. Each clip's similarity is to the other takes of
// its group on the board as the export stored it (`b.groups`), also those
// an export of picks only leaves out.
std::string export_list_text(Backend& b, const ExportPlan& plan, const json& groups);

// Page operation: writes the list of the board `groups` in `format` into
// `folder` (the source folder when null or "") as "素材清单.csv" or
// "素材清单.json" (a list written earlier is replaced; another file of that
// name is kept and the list takes the next free name). {"ok", "path",
// "count"}, or an error record.
json save_clip_list(Backend& b, const json& groups, const json& format, const json& folder);

}  // namespace ostrel
