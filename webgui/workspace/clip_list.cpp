#include "webgui/workspace/clip_list.hpp"

#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <system_error>
#include <unordered_map>

#include "core/fileio.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/take_rating.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

namespace {

std::string text_of(const json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key, a non-number, zero and a negative all give no value, so a stored 0 (unknown)
// becomes an empty field in the row rather than a real size or length.
std::optional<double> positive_number(const json& rec, const char* key) {
    auto it = rec.find(key);
    if (it == rec.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    return v > 0 ? std::optional<double>(v) : std::nullopt;
}

// Records made before the facts were kept get their picture size and
// length now (one ffprobe run each, with progress); prompts are not looked
// for here, only at ingestion. Stops when the backend's cancel is set.
void fill_missing_facts(Backend& b, const std::vector<std::string>& origs) {
    std::vector<std::string> missing;
    for (const auto& orig : origs) {
        const json& rec = b.meta[orig];
        // The key's presence is the mark, not its value: a record with width 0 has been probed and
        // is not probed again.
        if (!rec.contains("width")) missing.push_back(orig);
    }
    if (missing.empty()) return;
    const std::string ffprobe = _find_ffprobe().value_or("");
    if (ffprobe.empty()) return;
    const int n = static_cast<int>(missing.size());
    for (int i = 0; i < n && !b.cancel_requested; ++i) {
        const std::string& orig = missing[static_cast<size_t>(i)];
        b._progress("读取媒体信息", i + 1, n, orig);
        fs::path place = b._path(orig);
        std::error_code ec;
        // When nothing lies at the clip's current place, its original place is tried; a clip found
        // at neither is skipped and keeps its record as it was.
        if (!fs::exists(place, ec)) place = b._orig_path(orig);
        if (!fs::exists(place, ec)) continue;
        const core::ClipFacts facts = core::read_clip_facts(place, ffprobe, &b.cancel_requested);
        // A failed probe writes nothing, so the record still lacks "width" and the next list tries
        // it again.
        if (!facts.probed) continue;
        json& rec = b.meta[orig];
        rec["width"] = facts.width;
        rec["height"] = facts.height;
        rec["duration"] = facts.duration;
    }
}

// The clips of each group of a board, by id: a BoardGroup's "clips" or a
// GroupRecord's "origs".
std::vector<std::vector<std::string>> takes_of(const json& groups) {
    std::vector<std::vector<std::string>> out;
    if (!groups.is_array()) return out;
    for (const auto& g : groups) {
        auto& ids = out.emplace_back();
        if (!g.is_object()) continue;
        if (auto clips = g.find("clips"); clips != g.end() && clips->is_array()) {
            for (const auto& c : *clips)
                if (auto id = text_of(c, "id"); !id.empty()) ids.push_back(std::move(id));
        } else if (auto origs = g.find("origs"); origs != g.end() && origs->is_array()) {
            for (const auto& o : *origs)
                if (o.is_string()) ids.push_back(o.get<std::string>());
        }
    }
    return out;
}

// Each clip's lowest and mean similarity to the other takes of its group on
// the board (`takes`: the board's groups, whether or not every take is
// listed, as in an export of picks only), measured as the board measures
// every pair (one fit for the board, so a pair's value does not depend on
// the clips measured with it).
std::unordered_map<std::string, std::pair<double, double>> group_similarity(
    Backend& b, const std::vector<std::vector<std::string>>& takes) {
    std::unordered_map<std::string, std::pair<double, double>> out;
    std::set<std::string> seen;
    for (const auto& group : takes) {
        std::vector<std::string> origs;
        for (const auto& o : group)
            if (b.meta.contains(o) && seen.insert(o).second && b._get_fp(o)) origs.push_back(o);
        if (origs.size() < 2) continue;
        const auto sim = b._sim(origs);
        if (!sim) continue;
        std::vector<size_t> all(origs.size());
        std::iota(all.begin(), all.end(), size_t{0});
        const auto values = core::within_group_similarity({all}, origs.size(), [&](size_t i, size_t j) {
            return (*sim)(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
        });
        for (size_t i = 0; i < origs.size(); ++i)
            if (values[i]) out[origs[i]] = *values[i];
    }
    return out;
}

// The rows of the listed clips `placed`; `groups` names their groups,
// `takes` holds every take of each group on the board.
std::vector<core::ListRow> rows_of(Backend& b, const std::vector<PlacedClip>& placed, const json& groups,
                                   const std::vector<std::vector<std::string>>& takes) {
    std::vector<std::string> origs;
    for (const auto& p : placed) origs.push_back(p.orig);
    fill_missing_facts(b, origs);
    const auto sim = group_similarity(b, takes);
    const json rated = rate_board(b, takes);  // each take's quality among its group's
    std::vector<core::ListRow> rows;
    rows.reserve(placed.size());
    for (const auto& p : placed) {
        const json& rec = b.meta[p.orig];
        core::ListRow r;
        r.folder = p.folder;
        r.group = groups.is_array() && p.group < groups.size() ? text_of(groups[p.group], "name") : "";
        r.file = p.file;
        r.orig = p.orig;
        r.tag = p.tag;
        r.pick = p.pick;
        r.prompt = p.prompt;
        r.seconds = positive_number(rec, "duration");
        if (!r.seconds) r.seconds = positive_number(rec, "seconds");
        if (auto w = positive_number(rec, "width"), h = positive_number(rec, "height"); w && h) {
            r.width = static_cast<long long>(*w);
            r.height = static_cast<long long>(*h);
        }
        if (auto it = sim.find(p.orig); it != sim.end()) {
            r.sim_min = it->second.first;
            r.sim_mean = it->second.second;
        }
        if (auto it = rated["items"].find(p.orig); it != rated["items"].end() && (*it)["quality"].is_number())
            r.quality = (*it)["quality"].get<double>();
        rows.push_back(std::move(r));
    }
    return rows;
}

// Every clip of the board that has a record, where it lies in the library
// now (file "" when it has not been exported), in board order.
std::vector<PlacedClip> board_clips(Backend& b, const json& groups) {
    // The plan is never carried out; it only supplies folder names. It holds one for each group,
    // even a malformed one, so `gi` indexes both lists.
    const ExportPlan plan = b._plan_export(groups, true, {});
    std::vector<PlacedClip> out;
    if (!groups.is_array()) return out;
    for (size_t gi = 0; gi < groups.size(); ++gi) {
        const json& g = groups[gi];
        if (!g.is_object() || !g.contains("clips") || !g["clips"].is_array()) continue;
        for (const auto& clip : g["clips"]) {
            const std::string id = text_of(clip, "id");
            if (id.empty() || !b.meta.contains(id)) continue;
            const json& rec = b.meta[id];
            PlacedClip p;
            p.orig = id;
            p.group = gi;
            p.folder = gi < plan.folders.size() ? plan.folders[gi] : "";
            // An exported clip keeps the folder its record names, which differs from the planned
            // one if the group has since been renamed.
            if (truthy(rec.value("committed", json(false)))) std::tie(p.folder, p.file) = library_place(rec, id);
            p.tag = text_of(clip, "tag");
            p.prompt = ws::trim_space(text_of(clip, "prompt"));
            p.pick = clip_pick(clip, rec);
            out.push_back(std::move(p));
        }
    }
    return out;
}

}  // namespace

void record_clip_facts(json& rec, const core::ClipFacts& facts) {
    // Unknown facts are left out, so that they are looked for again when needed.
    if (facts.probed) {
        rec["width"] = facts.width;
        rec["height"] = facts.height;
        rec["duration"] = facts.duration;
    }
    const bool has_prompt = rec.contains("prompt") && rec["prompt"].is_string() && !rec["prompt"].get_ref<const std::string&>().empty();
    if (facts.prompt && !has_prompt) {
        rec["prompt"] = facts.prompt->text;
        rec["prompt_from"] = facts.prompt->from;
    }
}

bool clip_pick(const json& board_clip, const json& rec) {
    if (board_clip.is_object())
        if (auto it = board_clip.find("pick"); it != board_clip.end() && it->is_boolean()) return it->get<bool>();
    return rec.is_object() && truthy(rec.value("pick", json(false)));
}

std::pair<std::string, std::string> library_place(const json& rec, const std::string& orig) {
    const fs::path rel(rec.contains("rel") && rec["rel"].is_string() ? rec["rel"].get<std::string>() : orig);
    // Only the last folder is kept: "a/b/c.mp4" gives ("b", "c.mp4"), and a bare "c.mp4" gives an
    // empty folder.
    const fs::path parent = rel.parent_path();
    return {parent.empty() ? std::string() : parent.filename().string(), rel.filename().string()};
}

std::string export_list_text(Backend& b, const ExportPlan& plan, const json& groups) {
    // The export stored the whole board before planning: its groups hold
    // the takes an export of picks only leaves out.
    return core::list_csv(rows_of(b, plan.placed, groups, takes_of(b.groups)));
}

json save_clip_list(Backend& b, const json& groups, const json& format, const json& folder) {
    if (!b.source) return error_record("没有打开项目");
    const std::string fmt = format.is_string() && format.get<std::string>() == "json" ? "json" : "csv";
    fs::path dir = *b.source;
    if (folder.is_string() && !folder.get<std::string>().empty()) dir = fs::path(folder.get<std::string>());
    std::error_code ec;
    if (!dir.is_absolute() || !fs::is_directory(dir, ec)) return error_record("找不到这个文件夹：" + dir.string());

    const auto rows = rows_of(b, board_clips(b, groups), groups, takes_of(groups));
    if (b.cancel_requested) return error_record("已取消");
    const std::string text = fmt == "json" ? core::list_json_text(rows) : core::list_csv(rows);
    fs::path target = dir / (std::string("素材清单.") + fmt);
    if (fs::exists(fs::symlink_status(target, ec)) && !core::is_list_file(target)) target = core::next_free_path(target);
    try {
        core::write_list_file(target, text);
    } catch (const std::system_error& e) {
        return error_record("无法写入清单：" + target.string() + "：" + e.code().message());
    } catch (const std::exception& e) {
        return error_record(e.what());
    }
    // Facts read for older records are kept.
    try {
        b._persist(false);
    } catch (const std::exception&) {
    }
    return json{{"ok", true}, {"path", target.string()}, {"count", rows.size()}};
}

}  // namespace ostrel
