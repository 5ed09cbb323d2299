// Arbitrary bytes given to the readers of the workspace's stored files:
// "state.json", "projects.json", fingerprint cache files (NPY) and sprite
// sheet headers. None may crash; what they accept must write back cleanly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "webgui/workspace/util.hpp"

using ostrel::json;
namespace ws = ostrel::ws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (auto state = ws::parse_state_text(bytes)) {
        // An accepted state is an object whose members have their types, and
        // it writes out (valid UTF-8) and reads back unchanged.
        if (!state->is_object()) std::abort();
        if (state->contains("meta") && !(*state)["meta"].is_object()) std::abort();
        if (state->contains("groups") && !(*state)["groups"].is_array()) std::abort();
        const std::string text = ostrel::dump_file_json(*state);
        auto again = ws::parse_state_text(text);
        if (!again || *again != *state) std::abort();
    }

    const json projects = ws::parse_projects_text(bytes);
    if (!projects.is_array()) std::abort();
    for (const auto& rec : projects)
        if (!rec.is_object()) std::abort();
    (void)ostrel::dump_file_json(projects);

    if (auto array = ws::npy_decode(bytes)) {
        if (array->rows() != 3 || array->cols() < 1) std::abort();
        auto back = ws::npy_decode(ws::npy_encode(*array));
        if (!back || back->cols() != array->cols() ||
            std::memcmp(back->data(), array->data(), static_cast<std::size_t>(array->size()) * 4) != 0)
            std::abort();
    }

    if (auto wh = ws::jpeg_size_bytes(bytes))
        if (wh->first <= 0 || wh->second <= 0) std::abort();

    (void)ws::valid_utf8(bytes);
    (void)ws::trim_space(bytes);
    (void)ws::percent_encode(bytes);
    return 0;
}
