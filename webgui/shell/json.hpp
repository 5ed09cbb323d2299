#pragma once
// Records that cross the page bridge or live in files are ordered JSON values,
// so members keep the order in which they were written.
#include <nlohmann/json.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// Adds a member at the end of an object without looking for its key (an
// ordered object would search all its members): for keys known to be new.
inline void append_member(json& object, std::string key, json value) {
    static_cast<json::object_t::Container&>(object.get_ref<json::object_t&>()).emplace_back(std::move(key),
                                                                                             std::move(value));
}

// Python-like truth of a JSON value: false, null, 0, "", [] and {} are false.
bool truthy(const json& v);

// Why a JSON text was not read.
struct JsonReadError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Reads JSON text in time linear in its size, whatever its shape. (The
// library's own reader looks each new key up member by member in an ordered
// object, and with a callback it searches the whole parent again after every
// object: both take time growing with the square of the members.) Members
// keep their order; a repeated key keeps its first place and takes the last
// value, as the library's reader does. Nesting deeper than `max_depth` is
// refused. `keep_going`, when given, is asked every few thousand values;
// when it answers false, reading stops. Throws JsonReadError.
json read_json(std::string_view text, int max_depth, const std::function<bool()>& keep_going = {});

}  // namespace ostrel
