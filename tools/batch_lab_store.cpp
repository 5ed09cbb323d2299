/*
 * Keeps clips in a pair of binary files and makes the batch fit and the detail rules with settings
 * from the environment. save puts frame vectors in one file and encoded points in the other. load
 * reads the first back, projects raw-width frames when LAB_CONST is given, and joins the points by
 * clip name. lab_fit takes its model from the same constants, which are read once at first use, so
 * LAB_CONST must be set before either runs.
 */
#include "tools/batch_lab_store.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include "core/features/dsift_vlad.hpp"
#include "core/features/npy.hpp"
#include "core/fileio.hpp"

namespace ostrel::batch_lab {

using namespace ostrel::core;

// The fallback serves only an unset variable: std::atof turns text that is not a number, or an
// empty value, into 0.
double env(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v ? std::atof(v) : fallback;
}

namespace {

// Records of length-prefixed fields: a count, then per clip its name, its
// frames (count, width, values) in one file and its points' cache bytes in
// the other.
void put32(std::ofstream& o, std::uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); }
// A read that starts at the end of the file leaves the zero in v, so a missing length counts as an
// empty field. The four bytes are in the machine's own order, as put32 writes them.
std::uint32_t get32(std::ifstream& in) {
    std::uint32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), 4);
    return v;
}

}  // namespace

void save(const std::vector<Clip>& clips, const fs::path& vec, const fs::path& pts) {
    std::ofstream v(vec, std::ios::binary), p(pts, std::ios::binary);
    put32(v, std::uint32_t(clips.size()));
    for (const auto& c : clips) {
        put32(v, std::uint32_t(c.name.size()));
        v.write(c.name.data(), std::streamsize(c.name.size()));
        // The width is stored once per clip and sets the byte count of each frame, so all frames
        // of a clip must be as wide as the first. With d = 128 each frame takes 512 bytes.
        const std::uint32_t d = c.frames.empty() ? 0 : std::uint32_t(c.frames[0].size());
        put32(v, std::uint32_t(c.frames.size()));
        put32(v, d);
        for (const auto& f : c.frames) v.write(reinterpret_cast<const char*>(f.data()), std::streamsize(d) * 4);
        // A clip without points still gets a record, with its name and a length of 0.
        const std::string bytes = c.points ? encode_points(*c.points) : std::string();
        put32(p, std::uint32_t(c.name.size()));
        p.write(c.name.data(), std::streamsize(c.name.size()));
        put32(p, std::uint32_t(bytes.size()));
        p.write(bytes.data(), std::streamsize(bytes.size()));
    }
}


namespace {

// Constants other than the built-in ones (LAB_CONST=DIR, the files
// learn_descriptor writes): raw frame vectors are projected with them and
// batches fitted with their model.
struct LabConstants {
    std::optional<ostrel::core::features::DsiftVladExtractor> ex;
    std::optional<ScatterModel> model;
};
const LabConstants& lab_constants() {
    // The static runs this lambda on the first call only. If a file cannot be read the exception
    // leaves it uninitialised, and the next call tries again. Without LAB_CONST both members stay
    // empty, which lab_model and load test for.
    static const LabConstants c = [] {
        LabConstants out;
        const char* dir = std::getenv("LAB_CONST");
        if (!dir) return out;
        auto npy = [&](const char* name) {
            const fs::path p = fs::path(dir) / name;
            const auto b = read_file(p);
            if (!b) throw std::runtime_error("cannot read " + p.string());
            return ostrel::core::features::parse_npy({reinterpret_cast<const std::uint8_t*>(b->data()), b->size()}, p.string());
        };
        ostrel::core::features::DescriptorConstants k;
        k.codebook = npy("codebook.npy");
        k.mean = npy("mean.npy");
        k.projection = npy("projection.npy");
        out.ex.emplace(std::move(k), "lab");
        out.model = scatter_model(npy("total.npy"), npy("within.npy"), npy("counts.npy"));
        return out;
    }();
    return c;
}
const ScatterModel& lab_model() {
    const auto& c = lab_constants();
    return c.model ? *c.model : default_scatter_model();
}

}  // namespace

BatchFit lab_fit(std::span<const VideoInfo> infos, const std::vector<std::optional<ClipPoints>>* points) {
    AdaptOptions o;
    o.within_weight = env("LAB_WW", o.within_weight);
    o.total_weight = env("LAB_TW", o.total_weight);
    o.rounds = int(env("LAB_ROUNDS", o.rounds));
    o.lone_margin = env("LAB_LONE", o.lone_margin);
    o.cut_lo = env("LAB_SLO", o.cut_lo);
    o.cut_hi = env("LAB_SHI", o.cut_hi);
    o.verified = int(env("LAB_VERIFY", o.verified));
    MatchesOf matches;
    if (points)
        matches = [points](size_t i, size_t j) {
            const auto& a = (*points)[i];
            const auto& b = (*points)[j];
            return a && b ? detail_score(*a, *b, int(env("LAB_VERIFY", 16))) : -1;
        };
    BatchFit fit = fit_batch(infos, lab_model(), o, matches);
    return fit;
}

std::vector<Clip> load(const fs::path& vec, const fs::path& pts) {
    std::ifstream v(vec, std::ios::binary);
    if (!v) throw std::runtime_error("cannot read " + vec.string());
    std::vector<Clip> clips(get32(v));
    std::map<std::string, size_t> at;
    for (auto& c : clips) {
        c.name.resize(get32(v));
        v.read(c.name.data(), std::streamsize(c.name.size()));
        const std::uint32_t r = get32(v), d = get32(v);
        c.frames.assign(r, std::vector<float>(d));
        for (auto& f : c.frames) v.read(reinterpret_cast<char*>(f.data()), std::streamsize(d) * 4);
        // Frames of another width, such as ones already projected, are left as they are.
        if (const auto& k = lab_constants(); k.ex && int(d) == k.ex->raw_dim()) {
            for (auto& f : c.frames) f = k.ex->project(Eigen::Map<const Eigen::RowVectorXf>(f.data(), long(f.size())));
        }
        // The position in clips is kept, which stays valid because the vector is not resized. When
        // two clips share a name the later one gets the points.
        at[c.name] = size_t(&c - clips.data());
    }
    if (pts.empty()) return clips;
    // Points whose name matches no clip are dropped.
    for (auto& [name, points] : load_points(pts))
        if (auto it = at.find(name); it != at.end()) clips[it->second].points = std::move(points);
    return clips;
}

std::vector<std::pair<std::string, std::optional<ClipPoints>>> load_points(const fs::path& pts) {
    std::vector<std::pair<std::string, std::optional<ClipPoints>>> out;
    std::ifstream p(pts, std::ios::binary);
    if (!p) throw std::runtime_error("cannot read " + pts.string());
    // Unlike the frames' file this one has no count at its head, so records are read until no byte
    // is left. An empty file gives an empty list.
    while (p.peek() != EOF) {
        std::string name(get32(p), '\0');
        p.read(name.data(), std::streamsize(name.size()));
        std::string bytes(get32(p), '\0');
        p.read(bytes.data(), std::streamsize(bytes.size()));
        out.emplace_back(std::move(name), decode_points(bytes));
    }
    return out;
}

// Each rule starts from the default in DetailRules. Whole-number rules pass through a double and
// are cut, not rounded: 2.9 becomes 2.
DetailRules lab_rules() {
    DetailRules rules;
    rules.neighbours = int(env("LAB_NEIGHBOURS", rules.neighbours));
    rules.band = env("LAB_BAND", rules.band);
    rules.matched = int(env("LAB_MATCHED", rules.matched));
    rules.contrast = env("LAB_CONTRAST", rules.contrast);
    rules.margin = env("LAB_MARGIN", rules.margin);
    rules.drop = env("LAB_DROP", rules.drop);
    rules.spread = env("LAB_SPREAD", rules.spread);
    rules.alike = env("LAB_ALIKE", rules.alike);
    return rules;
}

}  // namespace ostrel::batch_lab
