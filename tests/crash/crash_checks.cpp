// The promises a run must keep, whatever instant it was killed at: nothing
// lost, every record naming a file that is there with its clip's bytes, no
// partial file under a final name, the board as it was or as it became.
#include <stdlib.h>

#include <algorithm>
#include <system_error>

#include "core/discovery.hpp"
#include "core/fileio.hpp"
#include "tests/crash/crash_support.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel::crash {

namespace {

// Looked up directly in a project's folder by pending_records; a name added here also counts in
// leftovers.
const char* const PENDING_NAMES[] = {"pending-export.json", "pending-export.log", "pending-export.state",
                                     "pending-trash.json"};

// The suffix is lowercased before the lookup, so "A.MP4" is treated like "a.mp4". The lambda takes
// unsigned char because std::tolower is undefined for negative values, which bytes of a non-ASCII
// name can be.
bool is_video(const fs::path& p) {
    std::string ext = core::file_suffix(p.filename().string());
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return core::VIDEO_EXTS.count(ext) != 0;
}

// A temporary name of an atomic write (".name.tmp-…"), a copy under way
// (".ostrel-part-…") or a rebuild's set-aside folder (".ostrel_rebuild_…").
bool temporary_name(const std::string& name) {
    // The first marker may stand anywhere in the name, since the target's own name comes before
    // it; rfind with position 0 matches the other two only as prefixes.
    return name.find(".tmp-") != std::string::npos || name.rfind(".ostrel-part-", 0) == 0 ||
           name.rfind(".ostrel_rebuild_", 0) == 0;
}

// Purely textual, so it works for paths that no longer exist, and it yields forward slashes as in
// the records' "rel".
std::string rel_text(const fs::path& p, const fs::path& base) { return p.lexically_relative(base).generic_string(); }

// Every regular file under `dir`, links not followed.
std::vector<fs::path> files_under(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A folder that was never created gives an empty list, not an error. An error during the walk
    // ends it and keeps what was found so far.
    if (!fs::is_directory(dir, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // is_regular_file follows links, so a link to a file would pass it; the second test is
        // what keeps links out.
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.push_back(it->path());
    }
    return out;
}

// A board with the cover frames of clips new since `before` left out: those
// come from the sprite sheet, which a full disk may keep from being made.
json comparable(json board, const json& before) {
    // Clips are matched by id. With clip a in `before` and a, b in `board`, b loses its "frame"
    // while a keeps its own, so a changed cover frame of an old clip still shows as a difference.
    std::set<std::string> known;
    for (const auto& g : before)
        for (const auto& c : g["clips"]) known.insert(c["id"].get<std::string>());
    for (auto& g : board)
        for (auto& c : g["clips"])
            if (known.count(c["id"].get<std::string>()) == 0) c.erase("frame");
    return board;
}

// Checks only the start marker FF D8 and the end marker FF D9; a file cut short normally lacks the
// latter. Four bytes are the least that hold both without overlap, and the casts matter because a
// signed char holding FF would compare as -1.
bool complete_jpeg(const std::string& bytes) {
    return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8 &&
           static_cast<unsigned char>(bytes[bytes.size() - 2]) == 0xFF &&
           static_cast<unsigned char>(bytes[bytes.size() - 1]) == 0xD9;
}

}  // namespace

// Wipes everything under the root before building it anew. Errors of the removal are ignored, but
// a folder that can't be created throws.
void fresh_layout(const Layout& l) {
    std::error_code ec;
    fs::remove_all(l.root, ec);
    for (const fs::path& d : {l.app(), l.web(), l.tmp(), l.src(), l.xdg(), l.home()}) fs::create_directories(d);
    core::write_file_atomic(l.web() / "index.html", "<!doctype html>");
}

// Changes the environment of the whole process, and of children that inherit it, replacing values
// already set.
void use_layout_env(const Layout& l) {
    ::setenv("HOME", l.home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", l.xdg().c_str(), 1);
}

void copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from)) {
        const fs::path dst = to / e.path().filename();
        // Links are tested first because is_directory follows them: a linked folder would
        // otherwise be copied as a real one.
        if (e.is_symlink()) {
            fs::copy_symlink(e.path(), dst);
        } else if (e.is_directory()) {
            copy_tree(e.path(), dst);
        } else {
            // Throws if the target exists, so the destination must hold no files of the same
            // names.
            fs::copy_file(e.path(), dst);
            // The copy would otherwise carry the time of copying, and code that compares
            // modification times would take it for a changed file.
            fs::last_write_time(dst, fs::last_write_time(e.path()));
        }
    }
}

// An unreadable or missing file gives an empty string, which differs from the hash of a file that
// was read; callers rely on this to notice a file that has gone.
std::string file_hash(const fs::path& p) {
    const auto bytes = core::read_file(p);
    return bytes ? ws::md5_hex(*bytes) : std::string();
}

// Null stands both for no state.json and for one that doesn't parse; check_files tells them apart
// by testing whether the file exists.
json read_state(const Layout& l, const std::string& pid) {
    const auto text = core::read_file(l.project(pid) / "state.json");
    if (!text) return nullptr;
    auto state = ws::parse_state_text(*text);
    return state ? *state : json(nullptr);
}

// Reduces a state to what is compared: groups and clips in order, with their texts, tags and cover
// frames. The "rel" of a record is left out, so moving a file alone doesn't change the board.
// Absent fields get defaults, making a missing note equal to an empty one.
json board_of(const json& state) {
    json board = json::array();
    if (!state.is_object()) return board;
    const json meta = state.value("meta", json::object());
    for (const auto& g : state.value("groups", json::array())) {
        json clips = json::array();
        for (const auto& o : g.value("origs", json::array())) {
            json c = json::object();
            c["id"] = o;
            if (o.is_string() && meta.contains(o.get<std::string>())) {
                const json& rec = meta[o.get<std::string>()];
                c["tag"] = rec.value("tag", json(""));
                c["prompt"] = rec.value("prompt", json(""));
                c["frame"] = rec.value("frame", json(0));
            }
            clips.push_back(std::move(c));
        }
        board.push_back(json{{"name", g.value("name", json(""))},
                             {"note", g.value("note", json(""))},
                             {"prompt", g.value("prompt", json(""))},
                             {"clips", std::move(clips)}});
    }
    return board;
}

// Must run before the operation under test, with c.pid already set, since it records the contents
// and board that check_files later compares against. Originals are keyed by content hash, so files
// with equal bytes share one entry.
void take_originals(OpCase& c, const Layout& l) {
    c.content_of.clear();
    c.originals.clear();
    c.name_of.clear();
    c.top_level.clear();
    // Clips and the user's own files; the export's text files are written afresh.
    for (const fs::path& f : files_under(l.src())) {
        const std::string name = f.filename().string();
        if (!is_video(f) && name != "mine.txt") continue;
        const std::string h = file_hash(f);
        c.originals.insert(h);
        c.name_of[h] = rel_text(f, l.src());
        if (f.parent_path() == l.src()) c.top_level.insert(name);
    }
    const json state = read_state(l, c.pid);
    for (const fs::path& f : core::list_videos(l.src())) c.content_of[f.filename().string()] = file_hash(f);
    const json meta = state.is_object() ? state.value("meta", json::object()) : json::object();
    // Records come after the plain listing and overwrite it: a clip's original name must lead to
    // the bytes at its recorded place, which may be in a subfolder.
    for (const auto& [orig, rec] : meta.items()) c.content_of[orig] = file_hash(l.src() / rec.value("rel", orig));
    c.before = board_of(state);
}

// Gathers all violations instead of stopping at the first. Files are recognised by content, so
// renames and moves between folders are allowed as long as the bytes survive.
std::vector<Violation> check_files(const OpCase& c, const Layout& l) {
    std::vector<Violation> out;
    const fs::path proj = l.project(c.pid);
    const json state = read_state(l, c.pid);
    std::error_code ec;
    if (state.is_null() && fs::exists(proj / "state.json", ec))
        out.push_back({"state", "state.json cannot be read"});

    std::map<std::string, int> in_src, in_trash;
    for (const fs::path& f : files_under(l.src())) {
        const std::string rel = rel_text(f, l.src());
        const std::string h = file_hash(f);
        ++in_src[h];
        // Whole originals pass under whatever name they have; only files with other contents are
        // examined for being partial.
        if (c.originals.count(h) != 0) continue;
        if (is_video(f)) {
            out.push_back({"partial", rel + " is no clip's whole file"});
        } else if (const std::string ext = f.extension().string(); ext == ".txt" || ext == ".csv") {
            const std::string text = core::read_file(f).value_or("");
            // A text file counts as whole when it is valid UTF-8 and ends in a newline; an empty
            // one passes.
            if (!ws::valid_utf8(text) || (!text.empty() && text.back() != '\n'))
                out.push_back({"partial", rel + " is cut short"});
        }
    }
    for (const fs::path& f : files_under(l.trash_files())) ++in_trash[file_hash(f)];
    for (const std::string& h : c.originals) {
        const int here = in_src[h], trashed = in_trash[h];
        const std::string& name = c.name_of.at(h);
        // With no copy in the source and one in the trash, nothing is lost, but Move still reports
        // "not once" with 0 times. One copy in each place passes in both modes.
        if (here + trashed == 0) out.push_back({"lost", name + " is nowhere"});
        else if (c.mode == FileMode::Move && here != 1)
            out.push_back({"not once", name + " is in the source folder " + std::to_string(here) + " times"});
    }
    if (c.mode == FileMode::Copy)
        for (const std::string& name : c.top_level)
            if (file_hash(l.src() / name) != c.content_of.at(name))
                out.push_back({"source gone", name + " is no longer at the top of the source folder"});

    if (state.is_object()) {
        const json meta = state.value("meta", json::object());
        for (const auto& [orig, rec] : meta.items()) {
            const std::string rel = rec.value("rel", orig);
            const fs::path place = l.src() / rel;
            if (!fs::is_regular_file(place, ec)) {
                out.push_back({"record", orig + " -> " + rel + " is not there"});
                continue;
            }
            // A record whose name was unknown beforehand is checked only for its file being
            // present.
            auto known = c.content_of.find(orig);
            if (known != c.content_of.end() && file_hash(place) != known->second)
                out.push_back({"record", orig + " -> " + rel + " holds other bytes"});
        }
        const json board = comparable(board_of(state), c.before);
        // Both sides go through the same filter, or a new clip's frame would cause a mismatch. If
        // c.after is empty, only the earlier board is accepted.
        bool known = board == comparable(c.before, c.before);
        for (const json& after : c.after) known = known || board == comparable(after, c.before);
        if (!known) out.push_back({"board", "the board is neither the one before nor one after"});
    }

    for (const fs::path& f : files_under(proj / "sprites")) {
        // A kill in mid-write may leave a cut-off temporary file; only final names promise whole
        // contents.
        if (temporary_name(f.filename().string())) continue;
        if (!complete_jpeg(core::read_file(f).value_or("")))
            out.push_back({"partial", "sprite sheet " + f.filename().string() + " is cut short"});
    }
    for (const fs::path& f : files_under(proj / "fp")) {
        if (f.extension() != ".npy" || temporary_name(f.filename().string())) continue;
        if (!ws::npy_decode(core::read_file(f).value_or("")))
            out.push_back({"partial", "fingerprint " + f.filename().string() + " is cut short"});
    }
    return out;
}

std::vector<std::string> pending_records(const Layout& l, const std::string& pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const char* name : PENDING_NAMES)
        if (fs::exists(l.project(pid) / name, ec)) out.emplace_back(name);
    return out;
}

std::vector<std::string> leftovers(const Layout& l, const std::string& pid) {
    std::vector<std::string> out = pending_records(l, pid);
    std::error_code ec;
    for (const fs::path& base : {l.src(), l.project(pid)}) {
        // Walks by itself instead of using files_under, because a set-aside folder has a temporary
        // name too and must be listed.
        for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (temporary_name(it->path().filename().string())) out.push_back(rel_text(it->path(), l.root));
        }
    }
    return out;
}

// Accepts a message meant for the user: valid, non-empty text without raw library or system error
// wording, and with some CJK in it.
bool clear_message(const std::string& text) {
    if (text.empty() || !ws::valid_utf8(text)) return false;
    for (const char* raw : {"filesystem error", "std::", "basic_string", "File too large", "No space",
                            "Permission denied", "No such file", "[json.exception"})
        if (text.find(raw) != std::string::npos) return false;
    // At least one CJK character (three-byte UTF-8 from U+3000 on).
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        // The text is valid UTF-8 here, so continuation bytes stay within 80 to BF and a byte from
        // E3 to E9 can only start a three-byte character. For example, U+4E2D is E4 B8 AD and
        // matches at its first byte.
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0xE3 && b <= 0xE9) return true;
    }
    return false;
}

}  // namespace ostrel::crash
