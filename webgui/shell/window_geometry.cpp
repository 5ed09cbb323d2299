/*
 * Turns the window's geometry into a small JSON object and back; reading checks the size against
 * limits, writing stores it unchecked.
 */
#include "webgui/shell/window_geometry.hpp"

#include <exception>

#include "core/fileio.hpp"
#include "webgui/shell/json.hpp"

namespace ostrel {

namespace {

constexpr int SIDE_MAX = 16384;

}  // namespace

std::optional<WindowGeometry> read_window_geometry(const std::filesystem::path& file, int min_width, int min_height) {
    const auto text = core::read_file(file);
    if (!text) return std::nullopt;
    // Broken JSON gives a discarded value instead of throwing, and the object check below turns
    // that away.
    const json j = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return std::nullopt;
    const auto side = [&](const char* key, int least) -> std::optional<int> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number_integer()) return std::nullopt;
        // Compared before narrowing to int, so 4294968296 is refused rather than wrapping to 1000.
        const long long v = it->get<long long>();
        if (v < least || v > SIDE_MAX) return std::nullopt;
        return static_cast<int>(v);
    };
    const auto w = side("width", min_width), h = side("height", min_height);
    if (!w || !h) return std::nullopt;
    WindowGeometry g{*w, *h, false};
    // Optional, unlike the sides: a missing or non-boolean value keeps the size and means not
    // maximised.
    if (auto it = j.find("maximized"); it != j.end() && it->is_boolean()) g.maximized = it->get<bool>();
    return g;
}

void write_window_geometry(const std::filesystem::path& file, const WindowGeometry& g) {
    // The GTK window calls this from its destroy handler, and an exception must not unwind through
    // C frames.
    try {
        json j = json::object();
        j["width"] = g.width;
        j["height"] = g.height;
        j["maximized"] = g.maximized;
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        core::write_file_atomic(file, dump_file_json(j));
    } catch (const std::exception&) {
    }
}

}  // namespace ostrel
