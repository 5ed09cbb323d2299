// Export of the board into the library folder: one folder per group, each
// clip renamed after its group and position, with the group's note, prompt
// and prompt sheet beside the clips. Incremental (`apply`) or a full rebuild
// of the library folder (`apply_full`).
//
// No file is ever lost or overwritten:
// - a planned destination that already exists (an earlier export, or another
//   destination of the same plan) takes the next free name, "…_001_2.mp4";
// - a full rebuild sets aside everything in the old library folder that is
//   not a board clip's file (files of clips taken off the board, files the
//   user put there) and puts it back at the same place afterwards, and puts
//   back the set-aside copies of board clips that a failed rebuild did not
//   get to;
// - every clip file an export has written is recorded, also when the export
//   fails halfway, so records always name the file that is on disk.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/discovery.hpp"
#include "core/file_actions.hpp"
#include "core/fileio.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

namespace {

const char* const NOTE_FILE = "备注.txt";
const char* const PROMPT_FILE = "提示词.txt";
const char* const SHEET_FILE = "素材提示词.txt";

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

bool occupied(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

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

// Copies a file to a new name (never over an existing one), keeping its
// permission bits and access and modification times.
void copy_with_attrs(const fs::path& src, const fs::path& dst) {
    fs::copy_file(src, dst, fs::copy_options::none);
    struct stat st {};
    if (::stat(src.c_str(), &st) == 0) {
        ::chmod(dst.c_str(), st.st_mode & 07777);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, dst.c_str(), times, 0);
    }
}

// Moves a file to a free name: a rename on the same volume, else a copy
// followed by removal of the source.
void move_file(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    fs::rename(src, dst, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("无法移动文件", src, dst, ec);
    if (fs::is_symlink(fs::symlink_status(src)))
        fs::copy_symlink(src, dst);
    else
        copy_with_attrs(src, dst);
    fs::remove(src);
}

// A folder in the temporary area for the lifetime of one full rebuild.
class TempDir {
public:
    TempDir(const fs::path& parent, const std::string& prefix) {
        std::string tmpl = (parent / (prefix + "XXXXXX")).string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "无法创建临时文件夹");
        path_ = buf.data();
    }
    ~TempDir() {
        if (keep_) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    // Leaves the folder in place (it still holds files that must not be lost).
    void keep() { keep_ = true; }

private:
    fs::path path_;
    bool keep_ = false;
};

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

struct ExportCancelled : std::runtime_error {
    ExportCancelled() : std::runtime_error("已取消") {}
};

}  // namespace

ExportPlan Backend::_plan_export(const json& groups_arg, bool only_new,
                                 const std::map<std::string, fs::path>& source_override) {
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
        if (base.empty()) base = "组_" + std::to_string(position);
        std::string name = base;
        for (int k = 2; taken_names.count(name) != 0; ++k) name = base + "_" + std::to_string(k);
        taken_names.insert(name);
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
                const std::string num = order_text(++number);
                const std::string prompt = trim_space(text_member(clip, "prompt").value_or(""));
                const std::string tag = _safe_name(text_member(clip, "tag"));

                if (only_new && truthy(record.value("committed", json(false)))) {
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

                fs::path src;
                if (auto it = source_override.find(*id); it != source_override.end())
                    src = it->second;
                else
                    src = _path(*id);
                if (!file_exists(src)) {
                    const fs::path first = _orig_path(*id);
                    if (!file_exists(first)) continue;
                    src = first;
                }

                const std::string stem = name + "_" + num + (tag.empty() ? "" : "_" + tag);
                const std::string ext = lower_ascii(core::file_suffix(src.filename().string()));
                fs::path dst = folder / (stem + ext);
                // Never over an existing file, nor onto another destination of this plan.
                for (int k = 2; occupied(dst) || planned.count(dst) != 0; ++k)
                    dst = folder / (stem + "_" + std::to_string(k) + ext);
                planned.insert(dst);

                plan.actions.push_back({src, dst});
                plan.relink.emplace_back(*id, dst);
                if (!prompt.empty())
                    entries.push_back({num, dst.filename().string(), *id, tag, seconds_text(record), prompt});
            }
        }
        if (!entries.empty()) plan.note_writes.emplace_back(folder / SHEET_FILE, sheet_text(name, entries));
    }
    return plan;
}

json Backend::_do_export(const json& groups_arg, bool only_new, const std::string& mode_arg,
                         const std::map<std::string, fs::path>& source_override) {
    if (!source) return error_record("没有打开项目");
    const std::string mode = mode_arg == "move" ? "move" : "copy";
    json saved = save_state(groups_arg);
    if (saved.is_object() && saved.contains("error")) return saved;

    ExportPlan plan = _plan_export(groups_arg, only_new, source_override);

    // The clip's record follows its file: committed, no longer new, `rel`
    // naming the file in the library folder.
    auto relink = [&](size_t count) {
        for (size_t k = 0; k < count && k < plan.relink.size(); ++k) {
            const auto& [orig, dst] = plan.relink[k];
            if (!meta.contains(orig)) continue;
            json& rec = meta[orig];
            rec["committed"] = true;
            rec["isNew"] = false;
            rec["rel"] = dst.lexically_relative(*source).generic_string();
        }
    };

    size_t done = 0;
    const int total = static_cast<int>(plan.actions.size());
    try {
        if (total > 0) _progress("导出文件", 1, total, plan.relink[0].first);
        core::apply_actions(plan.actions, mode, [&](int i, int n, const core::FileAction&) {
            done = static_cast<size_t>(i);
            if (i < n) {
                if (cancel_requested) throw ExportCancelled();
                _progress("导出文件", i + 1, n, plan.relink[static_cast<size_t>(i)].first);
            }
        });
        for (const auto& [path, text] : plan.note_writes) {
            fs::create_directories(path.parent_path());
            core::write_file_atomic(path, text);
        }
    } catch (const std::exception& e) {
        // Files already written stay where they are; their records say so.
        if (done > 0) {
            relink(done);
            _persist();
        }
        return error_record(e.what());
    }

    relink(plan.relink.size());
    save_state(groups_arg);
    return json{{"ok", true}, {"output", plan.output.string()}, {"count", total}};
}

json Backend::apply(const json& groups_arg, const std::string& mode) {
    cancel_requested = false;
    return _do_export(groups_arg, true, mode);
}

json Backend::apply_full(const json& groups_arg, const std::string& mode) {
    if (!source) return error_record("没有打开项目");
    cancel_requested = false;
    const fs::path lib = _lib_dir();
    std::error_code ec;
    if (occupied(lib) && !fs::is_directory(lib, ec))
        return error_record("资料库文件夹的位置被一个文件占用：" + lib.string());

    // Store the board first: a board the save refuses fails the call before
    // anything is set aside or removed.
    json saved = save_state(groups_arg);
    if (saved.is_object() && saved.contains("error")) return saved;

    TempDir tmp(temp_dir, "ostrel_rebuild_");

    // Board clips: a file inside the library folder is copied aside and
    // exported from the copy; a file elsewhere is exported from where it is.
    std::map<std::string, fs::path> overrides;
    std::map<std::string, fs::path> old_place;  // set-aside clips: their place in the old folder
    std::set<fs::path> board_files;
    std::vector<std::pair<std::string, fs::path>> to_copy;
    if (groups_arg.is_array()) {
        for (const auto& group : groups_arg) {
            if (!group.is_object() || !group.contains("clips") || !group["clips"].is_array()) continue;
            for (const auto& clip : group["clips"]) {
                const auto id = text_member(clip, "id");
                if (!id || !meta.contains(*id) || overrides.count(*id) != 0) continue;
                const fs::path cur = _path(*id);
                if (!file_exists(cur)) continue;
                if (is_inside(cur, lib)) {
                    const fs::path copy = tmp.path() / (ws::md5_hex(*id) + "_" + cur.filename().string());
                    overrides[*id] = copy;
                    old_place[*id] = cur;
                    board_files.insert(cur.lexically_normal());
                    to_copy.emplace_back(*id, cur);
                } else {
                    overrides[*id] = cur;
                }
            }
        }
    }

    // Everything else in the old library folder except the export's own text
    // files, which are written afresh from the board.
    const fs::path kept_root = tmp.path() / "kept";
    std::vector<fs::path> kept;  // relative to the library folder
    if (fs::is_directory(lib, ec)) {
        for (auto it = fs::recursive_directory_iterator(lib); it != fs::recursive_directory_iterator(); ++it) {
            const auto st = it->symlink_status();
            if (fs::is_directory(st)) continue;
            if (!fs::is_regular_file(st) && !fs::is_symlink(st)) continue;
            if (board_files.count(it->path().lexically_normal()) != 0) continue;
            const fs::path rel = it->path().lexically_relative(lib);
            const std::string fname = rel.filename().string();
            const bool own_text = std::distance(rel.begin(), rel.end()) == 2 &&
                                  (fname == NOTE_FILE || fname == PROMPT_FILE || fname == SHEET_FILE);
            if (own_text) continue;
            kept.push_back(rel);
        }
    }

    const int aside_total = static_cast<int>(to_copy.size() + kept.size());
    int aside_i = 0;
    for (const auto& [id, cur] : to_copy) {
        _progress("备份资料库", ++aside_i, aside_total, cur.filename().string());
        copy_with_attrs(cur, overrides[id]);
    }
    for (const auto& rel : kept) {
        _progress("备份资料库", ++aside_i, aside_total, rel.filename().string());
        const fs::path from = lib / rel;
        const fs::path to = kept_root / rel;
        fs::create_directories(to.parent_path());
        if (fs::is_symlink(fs::symlink_status(from)))
            fs::copy_symlink(from, to);
        else
            copy_with_attrs(from, to);
    }

    for (auto& [orig, rec] : meta.items()) {
        (void)orig;
        if (rec.is_object()) rec["committed"] = false;
    }
    core::remove_tree(lib);
    // Files that could not be removed are still in place and need no restoring.
    std::vector<fs::path> to_restore;
    for (const auto& rel : kept)
        if (!occupied(lib / rel)) to_restore.push_back(rel);

    json result = _do_export(groups_arg, false, mode, overrides);

    // Put back what was set aside and not exported, at its old place (the
    // next free name when the new tree uses that place), with the records
    // that name it following it.
    std::vector<std::string> failures;
    bool changed = false;
    auto put_back = [&](const fs::path& from, const fs::path& place) -> std::optional<fs::path> {
        try {
            const fs::path dest = occupied(place) ? core::next_free_path(place) : place;
            fs::create_directories(dest.parent_path());
            move_file(from, dest);
            return dest;
        } catch (const std::exception& e) {
            failures.push_back(place.filename().string() + "：" + e.what());
            return std::nullopt;
        }
    };
    for (const auto& [id, place] : old_place) {
        const fs::path copy = overrides[id];
        if (!occupied(copy)) continue;                                   // moved into the new tree
        if (meta.contains(id) && truthy(meta[id].value("committed", json(false)))) continue;  // copied there
        if (auto dest = put_back(copy, place)) {
            meta[id]["rel"] = dest->lexically_relative(*source).generic_string();
            changed = true;
        }
    }
    // The kept files by their place in the library folder, for the result.
    std::map<fs::path, fs::path> kept_at;
    for (const auto& rel : kept) kept_at[rel] = rel;
    for (const auto& rel : to_restore) {
        const fs::path place = lib / rel;
        auto dest = put_back(kept_root / rel, place);
        if (dest) kept_at[rel] = dest->lexically_relative(lib);
        if (!dest || *dest == place) continue;
        for (auto& [orig, rec] : meta.items()) {
            if (!rec.is_object() || truthy(rec.value("committed", json(false)))) continue;
            if (_path(orig).lexically_normal() == place.lexically_normal()) {
                rec["rel"] = dest->lexically_relative(*source).generic_string();
                changed = true;
            }
        }
    }
    if (changed) _persist();

    if (!failures.empty()) {
        tmp.keep();
        std::string msg;
        if (result.contains("error")) msg = result["error"].get<std::string>() + "\n";
        msg += "有 " + std::to_string(failures.size()) + " 个文件未能放回资料库文件夹，已保留在：" +
               tmp.path().string();
        for (const auto& f : failures) msg += "\n" + f;
        return error_record(msg);
    }
    if (result.contains("ok")) {
        json names = json::array();
        for (const auto& rel : kept) names.push_back(kept_at[rel].generic_string());
        result["kept"] = std::move(names);
    }
    return result;
}

}  // namespace ostrel
