#include "webgui/shell/media_gate.hpp"

#include <system_error>

#include "webgui/shell/http_rules.hpp"

namespace ostrel::media {

namespace {

constexpr const char* CLIPS = "videos";
constexpr const char* SHEETS = "sprites";
constexpr const char* THUMBS = "projthumbs";

// A media type the page may show as it is: a clip, a sound or a raster picture.
bool shown_as_is(const std::string& type) {
    return type.rfind("video/", 0) == 0 || type.rfind("audio/", 0) == 0 ||
           (type.rfind("image/", 0) == 0 && type != "image/svg+xml");
}

// `p` is `dir` or lies inside it (both with links resolved).
bool within(const fs::path& p, const fs::path& dir) {
    auto a = p.begin();
    for (auto b = dir.begin(); b != dir.end(); ++b, ++a) {
        if (b->empty()) continue;
        if (a == p.end() || *a != *b) return false;
    }
    return true;
}

// A JPEG file named directly in `folder`, not hidden.
std::optional<ServedFile> picture_in(const std::optional<fs::path>& folder, const std::vector<std::string>& parts) {
    if (!folder || parts.size() != 2) return std::nullopt;
    const std::string& name = parts[1];
    if (name.empty() || name.front() == '.' || name.size() < 5 || name.compare(name.size() - 4, 4, ".jpg") != 0)
        return std::nullopt;
    return ServedFile{*folder / name, "image/jpeg", false, false};
}

}  // namespace

bool is_media_route(const std::vector<std::string>& parts) {
    return !parts.empty() && (parts[0] == CLIPS || parts[0] == SHEETS || parts[0] == THUMBS);
}

std::optional<ServedFile> served_media(const MediaIndex& index, const std::vector<std::string>& parts) {
    if (!is_media_route(parts)) return std::nullopt;
    if (parts[0] == SHEETS) return picture_in(index.sprites, parts);
    if (parts[0] == THUMBS) return picture_in(index.thumbs, parts);

    // A clip of the open project, at its current or first place.
    if (!index.source || parts.size() < 2) return std::nullopt;
    std::string rel;
    for (size_t i = 1; i < parts.size(); ++i) {
        if (i > 1) rel += '/';
        rel += parts[i];
    }
    if (index.clips.count(rel) == 0) return std::nullopt;
    const fs::path file = *index.source / rel;
    std::error_code ec;
    const fs::path folder = fs::canonical(file.parent_path(), ec);
    if (ec || !within(folder, *index.source)) return std::nullopt;
    ServedFile served{file, http::content_type_for(rel), false, true};
    if (!shown_as_is(served.type)) {
        served.type = "application/octet-stream";
        served.sandboxed = true;
    }
    return served;
}

}  // namespace ostrel::media
