#pragma once
// Helpers shared by every test suite: a temporary folder that removes itself,
// and tiny real clips made with ffmpeg's built-in test sources.
//
//   ostrel::test::TempDir dir;                       // fresh folder, removed at scope end
//   ostrel::test::make_clip(dir / "a.mp4", 2.0);     // 2 s of testsrc2, 160x90, 10 fps
//   ostrel::test::make_clip(dir / "b.mp4", 3.0, ClipOptions{}.with_source("mandelbrot").with_audio());
//
// (Chained setters rather than designated initializers, which GCC 12 warns
// about under -Wextra when a member is left out.)
//
// make_clip runs the real ffmpeg found by the engine's tool lookup and throws
// std::runtime_error (with ffmpeg's messages) when it fails.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary area ("ostrel-test-XXXXXX"),
// removed with everything in it when the object goes (folders made read-only
// by a test are made writable again first).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

struct ClipOptions {
    // A lavfi video source: "testsrc2", "mandelbrot", "smptebars",
    // "rgbtestsrc", "cellauto", "color=c=red", ... Size and rate are added.
    std::string source = "testsrc2";
    std::string size = "160x90";
    int rate = 10;
    bool audio = false;  // adds a sine tone
    // Extra video filters applied after the source, e.g.
    // "crop=150:84:4:3,scale=160:90,eq=brightness=0.05". Empty for none.
    std::string filters;
    // Container tags written with ffmpeg's -metadata (key, value).
    std::vector<std::pair<std::string, std::string>> metadata;

    ClipOptions& with_source(std::string s) { source = std::move(s); return *this; }
    ClipOptions& with_size(std::string s) { size = std::move(s); return *this; }
    ClipOptions& with_rate(int r) { rate = r; return *this; }
    ClipOptions& with_audio(bool a = true) { audio = a; return *this; }
    ClipOptions& with_filters(std::string f) { filters = std::move(f); return *this; }
    ClipOptions& with_metadata(std::string key, std::string value) {
        metadata.emplace_back(std::move(key), std::move(value));
        return *this;
    }
};

// Writes a clip of `seconds` at `path`; the container and codec follow the
// file's suffix (.mp4/.mov/.mkv: H.264, yuv420p).
void make_clip(const fs::path& path, double seconds, const ClipOptions& options = {});

// Writes `src` again at `dst` with ffmpeg's output arguments `args` (codec,
// size, rotation tag, ...): a copy of the same take.
void reencode(const fs::path& src, const fs::path& dst, const std::vector<std::string>& args);

// Writes `content` to `path` (binary), creating missing parent folders.
void write_text(const fs::path& path, const std::string& content);

// The rows of a CSV file as Python's csv module reads them (UTF-8, a byte
// order mark allowed): a reader that is not the one under test.
std::vector<std::vector<std::string>> read_csv(const fs::path& file);

}  // namespace ostrel::test
