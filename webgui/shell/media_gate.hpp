#pragma once
// What the page may load besides its own files: the open project's clips,
// its sprite sheets and the projects' cover thumbnails, and nothing else.
// Every request under one of the media routes ("videos", "sprites",
// "projthumbs") is decided here, from an index of what the open project
// knows, made by the Backend whenever that changes; the server reads it
// without any lock of the Backend's. A route for more of the open
// project's files (previews of its clips, say) is one more case here.
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace ostrel::media {

namespace fs = std::filesystem;

struct MediaIndex {
    std::optional<fs::path> source;         // the open project's source folder, links resolved
    std::optional<fs::path> sprites;        // its sprite-sheet folder
    fs::path thumbs;                        // the cover-thumbnail folder
    std::unordered_set<std::string> clips;  // its clips' places (current and first), relative to the source folder
};

// A file the page may load, as it is to be answered.
struct ServedFile {
    fs::path path;                 // the file to open
    std::string type;              // its content type
    bool sandboxed = false;        // no clip or picture: it must never run as the page
    bool follow_last_link = false; // a clip may be a link to a clip kept elsewhere
};

// Whether the first component of a request path names a media route.
bool is_media_route(const std::vector<std::string>& parts);

// The file a request under a media route may have; nothing when the open
// project knows no such file (the answer is then 404). A clip is served
// only when its place is a clip's place of the open project and its folder
// (links resolved) lies inside the source folder; sheets and thumbnails are
// plain JPEG files directly in their folders, never links.
std::optional<ServedFile> served_media(const MediaIndex& index, const std::vector<std::string>& parts);

}  // namespace ostrel::media
