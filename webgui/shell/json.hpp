#pragma once
// Records that cross the page bridge or live in files are ordered JSON values,
// so members keep the order in which they were written.
#include <nlohmann/json.hpp>
#include <string>

namespace ostrel {

using json = nlohmann::ordered_json;

// The writing convention of every JSON file: one space of indentation,
// non-ASCII characters as they are, no trailing line break.
inline std::string dump_file_json(const json& j) { return j.dump(1); }

// {"error": message}
inline json error_record(const std::string& message) { return json{{"error", message}}; }

// {"ok": true}
inline json ok_record() { return json{{"ok", true}}; }

// An empty object with room for `members`. An ordered object copies all its
// members whenever it grows (their keys are const, so they cannot be moved):
// an object that will hold a large member gets its room before it.
inline json object_with_room(size_t members) {
    json o = json::object();
    o.get_ref<json::object_t&>().reserve(members);
    return o;
}

// Python-like truth of a JSON value: false, null, 0, "", [] and {} are false.
bool truthy(const json& v);

}  // namespace ostrel
