/*
 * Sets aside the records of clips that go to the trash and brings them back once their files
 * reappear. keep_trashed_records copies a record together with a "board" note of its group and
 * neighbours, so it must run while the clip is still in b.meta and b.groups. restore_trashed_clips
 * compares the files on disk with the kept signature or hash, and place_back turns the note into a
 * position. The changes are made to the backend's members in memory; nothing here writes the state
 * file.
 */
#include "webgui/workspace/trash_records.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "webgui/shell/backend.hpp"
#include "webgui/workspace/board_tools.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

namespace {

// At most this many records of trashed clips are kept (the oldest go first).
constexpr size_t TRASHED_KEPT = 5000;

std::string text_of(const json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The error_code form gives false instead of throwing when the path cannot be examined; a folder
// gives false too.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The file at `place` holds the clip of `rec`: its signature (name, size,
// time) or its content hash matches; for the file an export named
// (`named_by_us`), where the signature cannot match, any file there when
// the record knows no hash.
bool same_clip(const fs::path& place, const json& rec, bool named_by_us = false) {
    if (!is_file(place)) return false;
    // The signature is tried first because the hash needs the file's content. A mismatch is not
    // final: a file with another time can still match by hash.
    if (!named_by_us && Backend::_sig(place) == text_of(rec, "sig")) return true;
    const std::string hash = text_of(rec, "hash");
    if (hash.empty()) return named_by_us;
    return content_hash(place) == hash;
}

// Puts `orig` back on the board where `where` says it was.
void place_back(json& groups, const std::string& orig, const json& where) {
    const std::string after = text_of(where, "after"), before = text_of(where, "before");
    // The clip that stood before it is tried first, then the one after it. Offset 1 inserts behind
    // the neighbour and 0 in front: b with after = a, put into a, c, gives a, b, c. All groups are
    // searched, so the clip follows a neighbour that was moved to another group.
    for (const auto& [neighbour, offset] : {std::pair{after, 1}, std::pair{before, 0}}) {
        if (neighbour.empty()) continue;
        for (auto& g : groups) {
            if (!g.is_object() || !g.contains("origs") || !g["origs"].is_array()) continue;
            json& origs = g["origs"];
            for (size_t i = 0; i < origs.size(); ++i) {
                if (origs[i] != neighbour) continue;
                origs.insert(origs.begin() + static_cast<long>(i) + offset, orig);
                return;
            }
        }
    }
    const std::string name = text_of(where, "group");
    if (!name.empty()) {
        for (auto& g : groups) {
            // An entry that is no object gives empty text here, which differs from the name, so
            // its members are not asked for.
            if (text_of(g, "name") != name || !g.contains("origs") || !g["origs"].is_array()) continue;
            g["origs"].push_back(orig);
            return;
        }
    }
    size_t at = groups.size();
    // The old index is held to the present size: 5 on a board of 3 groups becomes 3, the end. A
    // missing or unusable index also means the end.
    if (auto i = where.find("index"); i != where.end() && i->is_number_unsigned()) at = std::min(at, i->get<size_t>());
    groups.insert(groups.begin() + static_cast<long>(at),
                  json{{"name", name}, {"note", ""}, {"prompt", ""}, {"origs", json::array({orig})}});
}

}  // namespace

void keep_trashed_records(Backend& b, const std::vector<std::string>& origs) {
    for (const auto& orig : origs) {
        auto rec = b.meta.find(orig);
        if (rec == b.meta.end()) continue;
        json kept = *rec;
        json where = json::object();
        for (size_t gi = 0; gi < b.groups.size(); ++gi) {
            const json& g = b.groups[gi];
            if (!g.is_object() || !g.contains("origs") || !g["origs"].is_array()) continue;
            const json& list = g["origs"];
            auto it = std::find(list.begin(), list.end(), json(orig));
            if (it == list.end()) continue;
            where["group"] = text_of(g, "name");
            where["index"] = gi;
            // Its neighbours that stay on the board.
            const std::set<std::string> going(origs.begin(), origs.end());
            // Clips of the same batch are passed over, as they leave the board too and could not
            // mark a place. For a, b, c, d with b and c going, both note a as "after" and d as
            // "before".
            for (auto back = it; back != list.begin();) {
                --back;
                if (back->is_string() && going.count(back->get<std::string>()) == 0) {
                    where["after"] = *back;
                    break;
                }
            }
            for (auto next = it + 1; next != list.end(); ++next) {
                if (next->is_string() && going.count(next->get<std::string>()) == 0) {
                    where["before"] = *next;
                    break;
                }
            }
            break;
        }
        // For a clip found in no group the note stays empty, and place_back then gives it an
        // unnamed group at the end.
        kept["board"] = std::move(where);
        // Erased first so that the record goes in at the end. Assigning to an existing key would
        // keep its old position, and the trimming below, which takes from the front, would drop it
        // too soon.
        b.trash_records.erase(orig);
        b.trash_records[orig] = std::move(kept);
    }
    while (b.trash_records.size() > TRASHED_KEPT) b.trash_records.erase(b.trash_records.begin());
}

void forget_trashed_records(Backend& b, const std::vector<std::string>& origs) {
    for (const auto& orig : origs) b.trash_records.erase(orig);
}

std::vector<std::string> restore_trashed_clips(Backend& b) {
    std::vector<std::string> restored;
    if (!b.source || b.trash_records.empty()) return restored;
    std::vector<std::string> names;
    // The names are copied because the loop below erases from trash_records, which would upset an
    // iteration over it.
    for (auto it = b.trash_records.begin(); it != b.trash_records.end(); ++it) names.push_back(it.key());
    for (const auto& orig : names) {
        json rec = b.trash_records[orig];
        // (Stored state is read leniently: a record that is not one is dropped.)
        // (Nor one that would lead outside the source folder.)
        if (!rec.is_object() || b.meta.contains(orig) || !ws::plain_component(orig)) {
            b.trash_records.erase(orig);  // another clip of that name took its place
            continue;
        }
        const std::string rel = text_of(rec, "rel");
        // The order matters: the stored path is checked as text and against the source folder
        // before any file there is opened. A path equal to the clip's own name is left to the next
        // check.
        const bool in_library = truthy(rec.value("committed", json(false))) && !rel.empty() && rel != orig &&
                                ws::plain_relative(rel) && b._inside_source(*b.source / rel) &&
                                same_clip(*b.source / rel, rec, true);
        const bool at_first = same_clip(*b.source / orig, rec);
        // The file is not back yet, so the record stays for a later call.
        if (!in_library && !at_first) continue;
        json where = rec.value("board", json::object());
        if (!where.is_object()) where = json::object();
        // The note belongs to the kept form alone and must not get into b.meta.
        rec.erase("board");
        // Back only at its first place, the clip counts as not committed. If both files are there,
        // the library one wins and the record keeps its path.
        if (!in_library) {
            rec["rel"] = orig;
            rec["committed"] = false;
        }
        b.meta[orig] = std::move(rec);
        place_back(b.groups, orig, where);
        b.trash_records.erase(orig);
        restored.push_back(orig);
    }
    return restored;
}

}  // namespace ostrel
