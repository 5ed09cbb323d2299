// GCC 12 warns falsely inside Eigen's AVX-512 product kernels (its
// _mm512_undefined_* intrinsics count as uninitialised); nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include "tools/desc_lab_sets.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tools/learning.hpp"

namespace ostrel::tools::desc_lab {

using namespace ostrel::core::features;
using ostrel::tools::load_npy;

// Keeps frame sets on disk and prepares the descriptor that the experiments compute. A set goes
// out as an int count, then per clip the name length, name, rows, columns and the raw float block;
// the reader takes the fields in that same order, so the two must change together. The layout
// starts from its defaults and is altered by environment variables, and the raw extractor joins
// that layout to a codebook. Frame folders are listed in sorted order, so results don't hang on
// the order the file system returns.
void save_set(const Set& s, const fs::path& p) {
    std::ofstream o(p, std::ios::binary);
    const int n = int(s.names.size());
    o.write(reinterpret_cast<const char*>(&n), 4);
    for (int i = 0; i < n; ++i) {
        const int l = int(s.names[i].size());
        o.write(reinterpret_cast<const char*>(&l), 4);
        o.write(s.names[i].data(), l);
        const int r = int(s.frames[i].rows()), c = int(s.frames[i].cols());
        o.write(reinterpret_cast<const char*>(&r), 4);
        o.write(reinterpret_cast<const char*>(&c), 4);
        o.write(reinterpret_cast<const char*>(s.frames[i].data()), long(r) * c * 4);
    }
}

Set load_set(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    Set s;
    int n = 0;
    in.read(reinterpret_cast<char*>(&n), 4);
    for (int i = 0; i < n; ++i) {
        int l = 0, r = 0, c = 0;
        in.read(reinterpret_cast<char*>(&l), 4);
        std::string name(std::size_t(l), ' ');
        in.read(name.data(), l);
        in.read(reinterpret_cast<char*>(&r), 4);
        in.read(reinterpret_cast<char*>(&c), 4);
        Mat m(r, c);
        in.read(reinterpret_cast<char*>(m.data()), long(r) * c * 4);
        s.names.push_back(name);
        s.frames.push_back(std::move(m));
    }
    // Scaling happens in memory after the whole set is read, so the file keeps its unscaled values
    // and one file can serve runs with different factors.
    if (const char* v = std::getenv("LAB_CWSCALE")) {
        const float f = std::stof(v);
        // The block is counted from the right, so it must be the last part of the vector and no
        // wider than the matrix.
        const long colour_dim = std::getenv("LAB_COLDIM") ? std::stol(std::getenv("LAB_COLDIM")) : 72;
        for (auto& m : s.frames) m.rightCols(colour_dim) *= f;
    }
    return s;
}

DescriptorLayout lab_layout() {
    DescriptorLayout l;
    // An unset variable and an empty one look the same here, so "LAB_STEP=" keeps the default.
    auto env = [](const char* k) { const char* v = std::getenv(k); return v ? std::string(v) : std::string(); };
    if (auto b = env("LAB_BINS"); !b.empty()) {
        // The list replaces the default sizes instead of adding to them: "4,6,8" leaves exactly
        // three.
        l.sift.bin_sizes.clear();
        std::stringstream ss(b);
        std::string t;
        while (std::getline(ss, t, ',')) l.sift.bin_sizes.push_back(std::stoi(t));
    }
    if (auto v = env("LAB_STEP"); !v.empty()) l.sift.step = std::stoi(v);
    if (auto v = env("LAB_MAGNIF"); !v.empty()) l.sift.magnif = std::stof(v);
    if (auto v = env("LAB_GRID"); !v.empty()) l.colour_grid = std::stoi(v);
    if (auto v = env("LAB_CW"); !v.empty()) l.colour_weight = std::stof(v);
    if (auto v = env("LAB_PIX"); !v.empty()) l.work_pixels = std::stol(v);
    if (auto v = env("LAB_HSV"); !v.empty()) {  // e.g. 12x4x4s (s: soft)
        // For "12x4x4s" the scan stops at the "s" with 12, 4 and 4 stored; "12x4x4" stores the
        // same numbers and turns soft off.
        std::sscanf(v.c_str(), "%dx%dx%d", &l.colour_bins.hue, &l.colour_bins.sat, &l.colour_bins.val);
        l.colour_bins.soft = v.back() == 's';
    }
    return l;
}

DsiftVladExtractor raw_extractor(const fs::path& codebook) {
    DescriptorConstants c;
    c.codebook = load_npy(codebook);
    return DsiftVladExtractor(std::move(c), "lab", lab_layout());
}

std::vector<std::pair<std::string, std::vector<fs::path>>> list_frames(const fs::path& dir) {
    std::vector<std::pair<std::string, std::vector<fs::path>>> out;
    std::vector<fs::path> clips;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_directory()) clips.push_back(e.path());
    std::sort(clips.begin(), clips.end());
    for (const auto& c : clips) {
        std::vector<fs::path> f;
        for (const auto& e : fs::directory_iterator(c))
            if (e.path().extension() == ".jpg") f.push_back(e.path());
        // Names sort as text, so frame numbers need leading zeros to stay in time order.
        std::sort(f.begin(), f.end());
        out.push_back({c.filename().string(), f});
    }
    return out;
}

}  // namespace ostrel::tools::desc_lab
