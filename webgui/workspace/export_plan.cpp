// The export's plan: every destination of every clip of the board and
// every text file beside them, decided before the first file is touched.
// A planned destination that already exists (an earlier export, or another
// destination of the same plan) takes the next free name, "…_001_2.mp4";
// names are cut to fit the file system's limit of 255 bytes per name (on a
// character boundary, keeping the number and the suffix).
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clip_list.hpp"
#include "core/discovery.hpp"
#include "core/file_actions.hpp"
#include "core/fileio.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/clip_list.hpp"
#include "webgui/workspace/export_steps.hpp"
#include "webgui/workspace/file_safety.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

namespace exporting {

using ws::failure_text;
using ws::fit_name;
using ws::NAME_LIMIT;

namespace {

// Decodes one UTF-8 code point at `i` (advancing it); invalid bytes count as
// themselves, so they are never taken for white space.
char32_t next_code_point(const std::string& s, size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<size_t>(len);
    return cp;
}

// White space as Unicode counts it (what Python's str.strip removes).
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string trim_space(const std::string& s) {
    size_t begin = s.size(), end = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t at = i;
        if (!is_space(next_code_point(s, i))) {
            if (begin == s.size()) begin = at;
            end = i;
        }
    }
    return begin >= end ? std::string() : s.substr(begin, end - begin);
}

std::optional<std::string> text_member(const json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

namespace {

std::string order_text(int number) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%03d", number);
    return buf;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// `p` lies inside `dir`, judged on the path text alone.
bool is_inside(const fs::path& p, const fs::path& dir) {
    auto a = p.begin();
    for (auto b = dir.begin(); b != dir.end(); ++b, ++a) {
        if (b->empty()) continue;  // a trailing separator
        if (a == p.end() || *a != *b) return false;
    }
    return a != p.end();
}

namespace {

// The longest whole path.
constexpr size_t PATH_LIMIT = 4095;

// A clip file's name: group name, "_" number, "_" tag, `dedup` ("" or
// "_k"), suffix. When too long the tag is cut first, then the group name.
std::string clip_file_name(const std::string& group, const std::string& num, const std::string& tag,
                           const std::string& dedup, const std::string& ext) {
    const std::string number = "_" + num;
    const std::string end = dedup + ext;
    const size_t fixed = number.size() + end.size();
    if (group.size() + fixed + (tag.empty() ? 0 : tag.size() + 1) <= NAME_LIMIT)
        return group + number + (tag.empty() ? "" : "_" + tag) + end;
    if (group.size() + fixed + 2 <= NAME_LIMIT) {
        const std::string cut = ws::cut_to(tag, NAME_LIMIT - group.size() - fixed - 1);
        return group + number + (cut.empty() ? "" : "_" + cut) + end;
    }
    return fit_name(group, number + end);
}

}  // namespace

// A path whose every name fits, and which is not too long as a whole.
std::optional<std::string> path_problem(const fs::path& p) {
    if (p.native().size() > PATH_LIMIT) return "路径太长：" + p.filename().string();
    for (const auto& part : p)
        if (part.native().size() > NAME_LIMIT) return "文件名太长：" + part.string();
    return std::nullopt;
}

namespace {

struct SheetEntry {
    std::string number;
    std::string file;
    std::string orig;
    std::string tag;
    std::string seconds;
    std::string prompt;
};

std::string sheet_text(const std::string& group_name, const std::vector<SheetEntry>& entries) {
    std::string s = "组名：" + group_name + "\n";
    s += "生成时间：" + local_second_stamp() + "\n";
    s += "提示词条数：" + std::to_string(entries.size()) + "\n";
    s += "\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        const SheetEntry& e = entries[i];
        if (i > 0) s += "\n";
        s += e.number + ". 导出文件：" + e.file + "\n";
        s += "    原文件：" + e.orig + "\n";
        s += "    标注：" + (e.tag.empty() ? std::string("无") : e.tag) + "\n";
        s += "    时长：" + e.seconds + " 秒\n";
        s += "    提示词：" + e.prompt + "\n";
    }
    return s;
}

std::string seconds_text(const json& record) {
    auto it = record.find("seconds");
    if (it == record.end() || it->is_null()) return "?";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

namespace {

// `p` with its links resolved (as far as it exists).
std::optional<fs::path> real_place(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    return r;
}

// `p` is `dir` or lies inside it, both with links resolved.
bool within(const fs::path& p, const fs::path& dir) { return p == dir || is_inside(p, dir); }

const char* const NOTHING_CHANGED = "导出已取消，没有改动任何文件。";

}  // namespace

std::optional<std::string> library_link_problem(const Backend& b, const fs::path& lib) {
    const auto root = real_place(*b.source);
    const auto real_lib = real_place(lib);
    if (!root || !real_lib || !within(*real_lib, *root) || *real_lib == *root)
        return "素材库文件夹“" + lib.filename().string() + "”是指向源文件夹之外的链接（" +
               (real_lib ? real_lib->string() : std::string("无法解析")) + "），" + NOTHING_CHANGED;
    return std::nullopt;
}

std::optional<std::string> link_problem(const Backend& b, const ExportPlan& plan, const std::string& mode,
                                        bool fresh_output) {
    const fs::path& lib = plan.output;
    if (auto p = library_link_problem(b, lib)) return p;
    if (!fresh_output) {
        const fs::path real_lib = *real_place(lib);
        std::set<fs::path> checked;
        auto check = [&](const fs::path& dst) -> std::optional<std::string> {
            const fs::path folder = dst.parent_path();
            if (!checked.insert(folder).second) return std::nullopt;
            const auto real = real_place(folder);
            if (real && within(*real, real_lib)) return std::nullopt;
            // The first folder on the way that leads elsewhere.
            fs::path at = lib, shown;
            for (const auto& part : folder.lexically_relative(lib)) {
                at /= part;
                shown /= part;
                std::error_code ec;
                if (fs::is_symlink(fs::symlink_status(at, ec))) break;
            }
            return "素材库里的文件夹“" + shown.generic_string() + "”是指向素材库之外的链接（" +
                   (real ? real->string() : std::string("无法解析")) + "），" + NOTHING_CHANGED;
        };
        for (const auto& a : plan.actions)
            if (auto p = check(a.dst)) return p;
        for (const auto& [path, text] : plan.note_writes)
            if (auto p = check(path)) return p;
    }
    if (mode == "move")
        for (size_t k = 0; k < plan.actions.size(); ++k) {
            const fs::path& src = plan.actions[k].src;
            // A rebuild's own copies set aside lie in the source folder.
            if (fresh_output && !file_exists(src)) continue;
            if (!b._inside_source(src))
                return "“" + plan.relink[k].first + "”的文件所在的文件夹在源文件夹之外（" +
                       src.parent_path().string() + "），移动" + NOTHING_CHANGED;
        }
    return std::nullopt;
}

// Why the board could not be saved before an export.
std::string saving_failure(const std::exception& e) {
    if (dynamic_cast<const ws::FileFailure*>(&e) != nullptr) return e.what();
    return "无法保存项目：" + failure_text(e);
}

// The first problem of a planned destination, if any.
std::optional<std::string> plan_problem(const ExportPlan& plan) {
    for (const auto& a : plan.actions)
        if (auto p = path_problem(a.dst)) return p;
    for (const auto& [path, text] : plan.note_writes)
        if (auto p = path_problem(path)) return p;
    return std::nullopt;
}

// The board as an export of picks only sees it: in a group that has picked
// clips the others are left out, except, in an incremental export, those
// already in the library (they stay there, so they stay listed).
json picks_only(const json& groups, const json& meta, bool keep_exported) {
    if (!groups.is_array()) return groups;
    json out = json::array();
    for (const auto& g : groups) {
        const json* clips = g.is_object() && g.contains("clips") && g["clips"].is_array() ? &g["clips"] : nullptr;
        auto rec_of = [&](const json& clip) -> const json* {
            const auto id = text_member(clip, "id");
            return id && meta.contains(*id) ? &meta[*id] : nullptr;
        };
        bool any = false;
        for (size_t i = 0; clips && i < clips->size() && !any; ++i)
            if (const json* rec = rec_of((*clips)[i])) any = truthy(rec->value("pick", json(false)));
        if (!any) {
            out.push_back(g);
            continue;
        }
        // Each kept clip keeps the number its place in the whole group gives
        // it, so that a name means the same take in both kinds of export.
        json kept = json::array();
        long long position = 0;
        for (const auto& clip : *clips) {
            const json* rec = rec_of(clip);
            if (rec == nullptr) continue;
            ++position;
            if (truthy(rec->value("pick", json(false))) ||
                (keep_exported && truthy(rec->value("committed", json(false))))) {
                json numbered = clip;
                numbered[ORDER_KEY] = position;
                kept.push_back(std::move(numbered));
            }
        }
        json copy = g;
        copy["clips"] = std::move(kept);
        out.push_back(std::move(copy));
    }
    return out;
}

json without_copies(const json& groups, const json& meta, json& left_out) {
    left_out = json::array();
    if (!groups.is_array()) return groups;
    auto rec_of = [&](const json& clip) -> const json* {
        const auto id = text_member(clip, "id");
        return id && meta.contains(*id) ? &meta[*id] : nullptr;
    };
    auto hash_of = [](const json* rec) { return rec ? text_member(*rec, "hash").value_or("") : std::string(); };
    auto committed = [](const json* rec) { return rec && truthy(rec->value("committed", json(false))); };
    // The take each set of byte-identical copies is exported as: one in the
    // library already, else the first on the board.
    std::map<std::string, std::pair<std::string, bool>> keeper;  // hash -> (orig, in the library)
    for (const auto& g : groups) {
        if (!g.is_object() || !g.contains("clips") || !g["clips"].is_array()) continue;
        for (const auto& clip : g["clips"]) {
            const json* rec = rec_of(clip);
            const std::string hash = hash_of(rec);
            if (hash.empty()) continue;
            auto [it, fresh] = keeper.try_emplace(hash, *text_member(clip, "id"), committed(rec));
            if (!fresh && !it->second.second && committed(rec)) it->second = {*text_member(clip, "id"), true};
        }
    }
    json out = json::array();
    for (const auto& g : groups) {
        if (!g.is_object() || !g.contains("clips") || !g["clips"].is_array()) {
            out.push_back(g);
            continue;
        }
        json kept = json::array();
        long long position = 0;
        for (const auto& clip : g["clips"]) {
            const json* rec = rec_of(clip);
            if (rec == nullptr) continue;
            ++position;
            const std::string id = *text_member(clip, "id");
            const std::string hash = hash_of(rec);
            if (!hash.empty() && !committed(rec) && keeper[hash].first != id) {
                left_out.push_back(json{{"orig", id}, {"same_as", keeper[hash].first}});
                continue;
            }
            // Its number stays that of its place in the group.
            json numbered = clip;
            if (!numbered.contains(ORDER_KEY)) numbered[ORDER_KEY] = position;
            kept.push_back(std::move(numbered));
        }
        json copy = g;
        copy["clips"] = std::move(kept);
        out.push_back(std::move(copy));
    }
    return out;
}

// The plan with the list of what went where at the library's top.
ExportPlan plan_with_list(Backend& b, const json& groups, bool only_new,
                          const std::map<std::string, fs::path>& overrides, bool fresh_output) {
    ExportPlan plan = b._plan_export(groups, only_new, overrides, fresh_output);
    plan.note_writes.emplace_back(plan.output / core::LIST_FILE, export_list_text(b, plan, groups));
    return plan;
}

}  // namespace exporting

using namespace exporting;
using ws::occupied;

ExportPlan Backend::_plan_export(const json& groups_arg, bool only_new,
                                 const std::map<std::string, fs::path>& source_override,
                                 bool fresh_output, bool library_only) {
    // A fresh output folder holds nothing yet; its overrides name files
    // that will be there (set aside) when the plan is carried out.
    auto taken_on_disk = [&](const fs::path& p) { return !fresh_output && occupied(p); };
    ExportPlan plan;
    plan.output = _lib_dir();
    std::set<std::string> taken_names;
    std::set<fs::path> planned;
    if (!groups_arg.is_array()) return plan;

    int position = 0;
    for (const auto& group : groups_arg) {
        ++position;
        // Group folder name: safe name, else the position; "_2", "_3"... when taken.
        std::string base = _safe_name(text_member(group, "name"));
        if (base.empty()) base = std::string("组_").append(std::to_string(position));
        std::string name = fit_name(base, "");
        for (int k = 2; taken_names.count(name) != 0; ++k) name = fit_name(base, std::string("_").append(std::to_string(k)));
        taken_names.insert(name);
        plan.folders.push_back(name);
        const fs::path folder = plan.output / name;

        const std::string note = trim_space(text_member(group, "note").value_or(""));
        if (!note.empty()) plan.note_writes.emplace_back(folder / NOTE_FILE, note + "\n");
        const std::string gprompt = trim_space(text_member(group, "prompt").value_or(""));
        if (!gprompt.empty()) plan.note_writes.emplace_back(folder / PROMPT_FILE, gprompt + "\n");

        std::vector<SheetEntry> entries;
        int number = 0;
        const json* clips = group.is_object() && group.contains("clips") ? &group["clips"] : nullptr;
        if (clips != nullptr && clips->is_array()) {
            for (const auto& clip : *clips) {
                const auto id = text_member(clip, "id");
                if (!id || !meta.contains(*id)) continue;
                const json& record = meta[*id];
                // A clip of an export of picks only comes with its number in
                // the whole group; the others count on from it.
                int position_in_group = ++number;
                if (auto n = clip.find(ORDER_KEY); n != clip.end() && n->is_number_integer() && n->get<long long>() > 0 &&
                                                   n->get<long long>() < 1000000)
                    number = position_in_group = static_cast<int>(n->get<long long>());
                const std::string num = order_text(position_in_group);
                const std::string prompt = trim_space(text_member(clip, "prompt").value_or(""));
                const std::string tag = _safe_name(text_member(clip, "tag"));

                const std::string raw_tag = text_member(clip, "tag").value_or("");
                const bool pick = clip_pick(clip, record);
                if (only_new && truthy(record.value("committed", json(false)))) {
                    auto [in_folder, file] = library_place(record, *id);
                    plan.placed.push_back({*id, static_cast<size_t>(position - 1), std::move(file),
                                           std::move(in_folder), raw_tag, prompt, pick});
                    if (!prompt.empty()) {
                        std::string rel = record.contains("rel") && record["rel"].is_string()
                                              ? record["rel"].get<std::string>()
                                              : *id;
                        const size_t slash = rel.rfind('/');
                        if (slash != std::string::npos) rel = rel.substr(slash + 1);
                        entries.push_back({num, rel, *id, tag, seconds_text(record), prompt});
                    }
                    continue;
                }
                if (library_only) continue;

                fs::path src;
                bool trusted = false;
                if (auto it = source_override.find(*id); it != source_override.end())
                    src = it->second, trusted = fresh_output;
                else
                    src = _path(*id);
                if (!trusted && !file_exists(src)) {
                    const fs::path first = _orig_path(*id);
                    if (!file_exists(first)) continue;
                    src = first;
                }

                const std::string ext = lower_ascii(core::file_suffix(src.filename().string()));
                fs::path dst = folder / clip_file_name(name, num, tag, "", ext);
                // Never over an existing file, nor onto another destination of this plan.
                for (int k = 2; taken_on_disk(dst) || planned.count(dst) != 0; ++k)
                    dst = folder / clip_file_name(name, num, tag, std::string("_").append(std::to_string(k)), ext);
                planned.insert(dst);

                plan.actions.push_back({src, dst});
                plan.relink.emplace_back(*id, dst);
                plan.placed.push_back({*id, static_cast<size_t>(position - 1), dst.filename().string(), name,
                                       raw_tag, prompt, pick});
                if (!prompt.empty())
                    entries.push_back({num, dst.filename().string(), *id, tag, seconds_text(record), prompt});
            }
        }
        if (!entries.empty()) plan.note_writes.emplace_back(folder / SHEET_FILE, sheet_text(name, entries));
    }
    return plan;
}

}  // namespace ostrel
