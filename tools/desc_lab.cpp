// Experiments with the frame descriptor on a folder of sampled frames
// (FRAMES/clip/frame_*.jpg): raw vectors, learned projections, grouping
// scores. Not part of the application.
// GCC 12 warns falsely inside Eigen's AVX-512 product kernels (its
// _mm512_undefined_* intrinsics count as uninitialised); nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <set>
#include <numeric>
#include <optional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/features/dsift_vlad.hpp"
#include "core/features/jpeg.hpp"
#include "tools/evaluate.hpp"
#include "tools/kmeans.hpp"
#include "tools/learning.hpp"
#include "tools/lab_pipeline.hpp"
#include "tools/projection.hpp"
#include "tools/synth.hpp"

namespace fs = std::filesystem;
using namespace ostrel::core::features;
using namespace ostrel::tools;

namespace {

struct Set {
    std::vector<std::string> names;
    std::vector<Mat> frames;  // one matrix per clip (or per source image)
};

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
    // LAB_CWSCALE=F: the colour block (the last LAB_COLDIM values, 72 unless
    // set) scaled by F.
    if (const char* v = std::getenv("LAB_CWSCALE")) {
        const float f = std::stof(v);
        const long colour_dim = std::getenv("LAB_COLDIM") ? std::stol(std::getenv("LAB_COLDIM")) : 72;
        for (auto& m : s.frames) m.rightCols(colour_dim) *= f;
    }
    return s;
}

DescriptorLayout lab_layout() {
    DescriptorLayout l;
    auto env = [](const char* k) { const char* v = std::getenv(k); return v ? std::string(v) : std::string(); };
    if (auto b = env("LAB_BINS"); !b.empty()) {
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
        std::sort(f.begin(), f.end());
        out.push_back({c.filename().string(), f});
    }
    return out;
}

int cmd_codebook(unsigned seed, const fs::path& out, int k) {
    save_npy(learn_codebook(lab_layout(), k, seed), out);
    return 0;
}

int cmd_raw(const fs::path& codebook, const fs::path& frames, const fs::path& out) {
    const auto ex = raw_extractor(codebook);
    Set s;
    double ms = 0;
    long nf = 0;
    FrameWorkspace ws;
    Eigen::RowVectorXf rv;
    for (const auto& [name, files] : list_frames(frames)) {
        Mat m(long(files.size()), ex.raw_dim());
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            ex.decode(files[i], ws);
            ex.raw(ws.image, ws, rv);
            m.row(long(i)) = rv;
            ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            ++nf;
        }
        s.names.push_back(name);
        s.frames.push_back(std::move(m));
    }
    std::cerr << nf << " frames, " << ms / nf << " ms/frame\n";
    save_set(s, out);
    return 0;
}

// Each source image (a dev frame, or a synthetic image) and `naug` augmented
// versions of it form one group of rows.
int cmd_rawaug(const fs::path& codebook, const std::string& source, const fs::path& out, int naug, unsigned seed,
               int nsynth) {
    const auto ex = raw_extractor(codebook);
    std::mt19937 rng(seed);
    AugmentRange ar;
    auto envf = [](const char* k, float d) { const char* v = std::getenv(k); return v ? std::stof(v) : d; };
    ar.zoom = envf("AUG_ZOOM", ar.zoom);
    ar.rotate_deg = envf("AUG_ROT", ar.rotate_deg);
    ar.brightness = envf("AUG_BRIGHT", ar.brightness);
    ar.contrast = envf("AUG_CONTRAST", ar.contrast);
    ar.hue_deg = envf("AUG_HUE", ar.hue_deg);
    ar.saturation = envf("AUG_SAT", ar.saturation);
    ar.blur = envf("AUG_BLUR", ar.blur);
    ar.noise = envf("AUG_NOISE", ar.noise);
    ar.occluder = envf("AUG_OCC", ar.occluder);
    const bool all_frames = std::getenv("AUG_ALL") != nullptr;
    Set s;
    const bool singles = std::getenv("AUG_SINGLES") != nullptr;
    auto add = [&](const std::string& name, const RgbImage& img) {
        if (singles) {  // each changed image is a group of its own (total scatter only)
            for (int a = 0; a < naug; ++a) {
                Mat m(1, ex.raw_dim());
                m.row(0) = ex.raw(augment(img, rng, ar));
                s.names.push_back(name + "#" + std::to_string(a));
                s.frames.push_back(std::move(m));
            }
            return;
        }
        Mat m(naug + 1, ex.raw_dim());
        m.row(0) = ex.raw(img);
        for (int a = 0; a < naug; ++a) m.row(a + 1) = ex.raw(augment(img, rng, ar));
        s.names.push_back(name);
        s.frames.push_back(std::move(m));
    };
    if (source == "synth") {
        const fs::path scratch = fs::temp_directory_path() / ("desc_lab_aug_" + std::to_string(seed));
        fs::create_directories(scratch);
        auto imgs = ffmpeg_frames(scratch, nsynth / 8, 640, 360, rng);
        fs::remove_all(scratch);
        for (int i = 0; i < nsynth / 2; ++i) imgs.push_back(random_shapes(640, 360, rng));
        for (std::size_t i = 0; i < imgs.size(); ++i) add(std::to_string(i).insert(0, 1, 's'), imgs[i]);
    } else {
        // AUG_VIEWS=M: also M random crops of each frame (side 1 / (1 +
        // U(0, VIEW_ZOOM)) of the frame), each a source image of its own:
        // more distinct images for the total scatter than the clips give.
        const int views = std::getenv("AUG_VIEWS") ? std::stoi(std::getenv("AUG_VIEWS")) : 0;
        const AugmentRange vr = crop_only(envf("VIEW_ZOOM", 1.5f));
        for (const auto& [name, files] : list_frames(source)) {
            // the first, middle and last frame of each clip
            std::vector<std::size_t> pick = {0, files.size() / 2, files.size() - 1};
            if (all_frames) {
                pick.resize(files.size());
                std::iota(pick.begin(), pick.end(), 0);
            }
            pick.erase(std::unique(pick.begin(), pick.end()), pick.end());
            for (std::size_t p : pick) {
                const RgbImage img = decode_jpeg(files[p], 1 << 20);
                add(name + "/" + std::to_string(p), img);
                for (int v = 0; v < views; ++v) add(name + "/" + std::to_string(p) + "v" + std::to_string(v), augment(img, rng, vr));
            }
        }
    }
    save_set(s, out);
    std::cerr << s.names.size() << " groups\n";
    return 0;
}

// ---- evaluation ----

std::map<std::string, std::string> load_labels(const fs::path& p) {
    std::ifstream in(p);
    const auto j = nlohmann::json::parse(in);
    std::map<std::string, std::string> m;
    for (auto it = j.begin(); it != j.end(); ++it) {
        std::string k = it.key();
        m[k.substr(0, k.find('.'))] = it.value().get<std::string>();
    }
    return m;
}

struct Eval {
    Scores s;
    double best_f1 = 0, thr = 0;
    int groups = 0;
    double last_within = 0, first_cross = 0;  // merge values around the true cut
    double bottom_gap = 0;                     // largest gap after the first impure merge
};

bool g_detail = std::getenv("LAB_DETAIL") != nullptr;
std::vector<std::string> g_names;  // names of the evaluated clips, for details

// Clip similarities from each clip's projected frames.
auto clip_similarity(const std::vector<Mat>& frames) {
    std::vector<Mat> fps;
    std::vector<int> counts;
    // LAB_NOPEN: equal frame counts, no duration penalty (a diagnostic only)
    static const bool no_penalty = std::getenv("LAB_NOPEN") != nullptr;
    for (const auto& f : frames) fps.push_back(condense(f)), counts.push_back(no_penalty ? 1 : int(f.rows()));
    return similarity(fps, counts);
}

Eval evaluate(const std::vector<Mat>& frames, const std::vector<std::string>& labels) {
    const auto sim = clip_similarity(frames);
    if (g_detail) {
        std::map<std::string, std::pair<double, double>> per;  // min within, max cross
        for (std::size_t i = 0; i < labels.size(); ++i) {
            auto& e = per.try_emplace(labels[i], 1.0, -1.0).first->second;
            for (std::size_t j = 0; j < labels.size(); ++j) {
                if (i == j) continue;
                if (labels[i] == labels[j]) e.first = std::min(e.first, sim(long(i), long(j)));
                else e.second = std::max(e.second, sim(long(i), long(j)));
            }
        }
        for (const auto& [k, v] : per) std::printf("   %s within>=%.3f cross<=%.3f\n", k.c_str(), v.first, v.second);
        const History hh = agglomerate(sim);
        std::printf("   merges:");
        for (double v : hh.values) std::printf(" %.2f", v);
        std::printf("\n");
        for (std::size_t t = hh.parts.size() - 3; t < hh.parts.size(); ++t) {
            std::printf("   step %zu (%.2f):", t, hh.values[t - 1]);
            for (const auto& g : hh.parts[t]) {
                std::printf(" [");
                for (int i : g) std::printf(" %s", g_names.empty() ? std::to_string(i).c_str() : g_names[std::size_t(i)].c_str());
                std::printf(" ]");
            }
            std::printf("\n");
        }
    }
    const History h = agglomerate(sim);
    Eval e;
    e.thr = suggest(h.values);
    const auto g = cut(h, e.thr);
    e.s = score_grouping(g, labels);
    e.groups = int(g.size());
    for (const auto& p : h.parts) e.best_f1 = std::max(e.best_f1, score_grouping(p, labels).f1);
    // lowest within-class merge before the first impure merge, and that merge
    e.first_cross = 1e9;
    e.last_within = 1e9;
    for (std::size_t t = 1; t < h.parts.size(); ++t) {
        bool pure = true;
        for (const auto& grp : h.parts[t]) {
            for (int i : grp)
                if (labels[std::size_t(i)] != labels[std::size_t(grp[0])]) pure = false;
        }
        if (!pure) {
            e.first_cross = h.values[t - 1];
            for (std::size_t u = t; u < h.values.size(); ++u)
                e.bottom_gap = std::max(e.bottom_gap, h.values[u - 1] - h.values[u]);
            break;
        }
        e.last_within = h.values[t - 1];
    }
    return e;
}

void print_eval(const std::string& tag, const Eval& e) {
    std::printf("%-28s F1 %.3f ARI %.3f best %.3f thr %.3f groups %d | pure-until %.3f first-cross %.3f bottom %.3f\n",
                tag.c_str(), e.s.f1, e.s.ari, e.best_f1, e.thr, e.groups, e.last_within, e.first_cross, e.bottom_gap);
}

std::vector<Mat> apply(const std::vector<Mat>& frames, const Projection& pr, const std::string& post) {
    // rffS_D: random Fourier features (D of them) of a Gaussian kernel of
    // width S on the unit-length rows: inner products then follow
    // exp(-(1 - cos) / S^2), a monotone map of the cosine. The features are
    // drawn once for all clips.
    const auto rff_at = post.find("rff");
    Mat rff_w;
    Eigen::RowVectorXf rff_b;
    if (rff_at != std::string::npos) {
        float sigma = 0.5f;
        int d = 256;
        std::sscanf(post.c_str() + rff_at, "rff%f_%d", &sigma, &d);
        std::mt19937 rng(7);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        std::uniform_real_distribution<float> ud(0.0f, 6.2831853f);
        rff_w.resize(d, pr.matrix.rows());
        for (Eigen::Index i = 0; i < rff_w.size(); ++i) rff_w.data()[i] = nd(rng) / sigma;
        rff_b.resize(d);
        for (int i = 0; i < d; ++i) rff_b[i] = ud(rng);
    }
    const bool unit = post == "l2" || post.find("+l2") != std::string::npos || rff_at != std::string::npos;
    std::vector<Mat> out;
    for (const auto& f : frames) {
        Mat y = ((f.rowwise() - pr.mean) * pr.matrix.transpose());
        if (post.rfind("pow", 0) == 0) {
            const float al = std::stof(post.substr(3));
            y = y.array().sign() * y.array().abs().pow(al);
        }
        if (unit)
            for (Eigen::Index i = 0; i < y.rows(); ++i) y.row(i) /= std::max(1e-12f, y.row(i).norm());
        if (rff_w.size() > 0) {
            const Mat z = (y * rff_w.transpose()).rowwise() + rff_b;
            y = z.array().cos() * std::sqrt(2.0f / float(rff_w.rows()));
        }
        out.push_back(std::move(y));
    }
    return out;
}

// Cross-checked projection experiments. Sets: "dev" (frames of each clip
// form a group) or files written by rawaug; a group name "clip/..." belongs
// to that clip, other names (synthetic) to no clip.
// sweep RAW LABELS PCA MODES SETS... ; parameter grid read from stdin lines
// "out reg power post".
int cmd_sweep(const std::vector<std::string>& a) {
    const Set dev = load_set(a[1]);
    const auto lab = load_labels(a[2]);
    // LAB_EVAL=RAW,LABELS: another set, grouped with the projection learned from everything.
    std::optional<Set> other;
    std::vector<std::string> other_labels;
    if (const char* e = std::getenv("LAB_EVAL")) {
        const std::string v = e;
        other = load_set(v.substr(0, v.find(',')));
        const auto ol = load_labels(v.substr(v.find(',') + 1));
        for (const auto& n : other->names) other_labels.push_back(ol.at(n));
    }
    const int pca = std::stoi(a[3]);
    const std::string modes = a[4];
    std::vector<std::pair<std::string, Set>> sets;
    for (std::size_t i = 5; i < a.size(); ++i) sets.push_back({a[i], a[i] == "dev" ? dev : load_set(a[i])});

    // Folds of shots: by a hash of the shot name, or (LAB_SPLIT=alt) every
    // other shot name in sorted order, as the quality benchmark splits them.
    std::vector<std::string> shot_names;
    for (const auto& [clip, shot] : lab) shot_names.push_back(shot);
    std::sort(shot_names.begin(), shot_names.end());
    shot_names.erase(std::unique(shot_names.begin(), shot_names.end()), shot_names.end());
    const bool alt = std::getenv("LAB_SPLIT") && std::string(std::getenv("LAB_SPLIT")) == "alt";
    auto fold_of = [&](const std::string& clip) {
        const std::string& shot = lab.at(clip);
        if (alt) return int(std::lower_bound(shot_names.begin(), shot_names.end(), shot) - shot_names.begin()) % 2;
        return int(std::hash<std::string>{}(shot) % 2);
    };
    // The groups of matching rows a projection is learned from. fold -1:
    // everything; -2: no dev material at all; 0/1: leave that fold out.
    // With `cluster_of` (clip -> found group), the frames of the clips of
    // one found group form one group.
    auto learning_groups = [&](int fold, const std::map<std::string, int>* cluster_of) {
        std::vector<MatrixRM> groups;
        std::map<int, std::vector<const Mat*>> members;
        for (const auto& [tag, set] : sets)
            for (std::size_t g = 0; g < set.names.size(); ++g) {
                const std::string& name = set.names[g];
                const bool is_dev = tag == "dev" || name.find('/') != std::string::npos;
                if (is_dev) {
                    if (fold == -2) continue;
                    const std::string clip = name.substr(0, name.find('/'));
                    // held-out clips take part only through found groups
                    // (LAB_TRANS): their own frames, never their labels
                    if (fold >= 0 && fold_of(clip) == fold && !(cluster_of && tag == "dev" && cluster_of->count(clip)))
                        continue;
                    if (cluster_of && tag == "dev")
                        if (const auto it = cluster_of->find(clip); it != cluster_of->end()) {
                            members[it->second].push_back(&set.frames[g]);
                            continue;
                        }
                }
                groups.push_back(set.frames[g]);
            }
        for (const auto& [c, ms] : members) {
            long rows = 0;
            for (const Mat* m : ms) rows += m->rows();
            MatrixRM all(rows, ms[0]->cols());
            long r = 0;
            for (const Mat* m : ms) all.middleRows(r, m->rows()) = *m, r += m->rows();
            groups.push_back(std::move(all));
        }
        return groups;
    };
    auto stats = [&](int fold) { return scatter_stats(learning_groups(fold, nullptr), pca); };
    std::vector<std::pair<int, ScatterStats>> fits;
    if (modes.find('f') != std::string::npos) fits.push_back({-1, stats(-1)});
    if (modes.find('c') != std::string::npos) fits.push_back({0, stats(0)}), fits.push_back({1, stats(1)});
    if (modes.find('s') != std::string::npos) fits.push_back({-2, stats(-2)});
    std::cerr << "stats ready\n";
    ProjectionParams pp;
    std::string post;
    while (std::cin >> pp.out_dim >> pp.within_reg >> pp.power >> post) {
        pp.ratio_cap = 0;
        pp.flat_cap = post.rfind("hcap", 0) == 0;
        if (pp.flat_cap) post = post.substr(1);
        if (post.rfind("cap", 0) == 0) {
            const auto plus = post.find('+');
            pp.ratio_cap = std::stof(post.substr(3, plus - 3));
            post = plus == std::string::npos ? "none" : post.substr(plus + 1);
        }
        std::printf("-- out %d reg %.3g power %.2f post %s cap %.0f%s\n", pp.out_dim, pp.within_reg, pp.power, post.c_str(),
                    pp.ratio_cap, pp.flat_cap ? " flat" : "");
        for (const auto& [fold, st0] : fits) {
            ScatterStats st = st0;
            // LAB_PSEUDO=N: N rounds of self-training: the learning clips are
            // grouped with the current projection and the clips of one group
            // then count as one group of frames that should match.
            const int rounds = std::getenv("LAB_PSEUDO") ? std::stoi(std::getenv("LAB_PSEUDO")) : 0;
            for (int round = 0; round < rounds; ++round) {
                const Projection p0 = solve_projection(st, pp);
                std::vector<std::size_t> learn;
                for (std::size_t i = 0; i < dev.names.size(); ++i)
                    if (fold == -1 || (fold >= 0 && fold_of(dev.names[i]) != fold)) learn.push_back(i);
                std::vector<Mat> lf;
                for (std::size_t i : learn) lf.push_back(dev.frames[i]);
                const History h = agglomerate(clip_similarity(apply(lf, p0, post)));
                double thr = suggest(h.values);
                if (const char* t = std::getenv("LAB_PSEUDO_THR")) thr = std::max(thr, std::stod(t));
                const auto groups_found = cut(h, thr);
                std::map<std::string, int> cluster_of;
                int multi = 0;
                for (std::size_t g = 0; g < groups_found.size(); ++g) {
                    multi += groups_found[g].size() > 1;
                    for (int k : groups_found[g]) cluster_of[dev.names[learn[std::size_t(k)]]] = int(g);
                }
                std::fprintf(stderr, "round %d fold %d: thr %.3f, %d groups of several clips\n", round, fold, thr, multi);
                st = scatter_stats(learning_groups(fold, &cluster_of), pca);
            }
            // LAB_TRANS=N: N rounds of adapting to the held-out batch itself,
            // without its labels: its clips are grouped with the current
            // projection (LAB_TRANS_MODE "suggest", "gap", "mnn" or "a,b":
            // a in the first round, b after it), and its frames join the
            // learning: each found group (or lone clip) as one group of
            // matching rows. LAB_TRANS_FAST=alpha keeps the learned leading
            // directions and pools the batch's covariances in them (alpha
            // per degree of freedom; LAB_TRANS_TOTAL=beta for the total,
            // LAB_TRANS_ROWS=seg for segment means instead of frames).
            const int trans = std::getenv("LAB_TRANS") ? std::stoi(std::getenv("LAB_TRANS")) : 0;
            long base_rows = 0, base_dof = 0;
            if (trans > 0)
                for (const auto& g : learning_groups(fold, nullptr)) base_rows += g.rows(), base_dof += g.rows() - 1;
            auto adapt = [&](const std::vector<Mat>& tf, const std::vector<std::string>* tnames, bool quiet) {
                ScatterStats sa = st;
                for (int round = 0; round < trans; ++round) {
                    const Projection p0 = solve_projection(sa, pp);
                    const Eigen::MatrixXd sim = clip_similarity(apply(tf, p0, post));
                    const History h = agglomerate(sim);
                    double thr = suggest(h.values);
                    std::string mode = std::getenv("LAB_TRANS_MODE") ? std::getenv("LAB_TRANS_MODE") : "suggest";
                    {  // "a,b,c": a in the first round, b in the second, ... the last one after that
                        std::vector<std::string> list;
                        std::stringstream ss(mode);
                        for (std::string m; std::getline(ss, m, ',');) list.push_back(m);
                        mode = list[std::min<std::size_t>(std::size_t(round), list.size() - 1)];
                    }
                    if (mode == "gap" && h.values.size() >= 2) {
                        std::size_t b = 0;
                        for (std::size_t i = 0; i + 1 < h.values.size(); ++i)
                            if (h.values[i] - h.values[i + 1] > h.values[b] - h.values[b + 1]) b = i;
                        thr = (h.values[b] + h.values[b + 1]) / 2;
                    }
                    if (const char* t = std::getenv("LAB_PSEUDO_THR")) thr = std::max(thr, std::stod(t));
                    auto groups_found = cut(h, thr);
                    const bool plus_mnn = mode.find("+mnn") != std::string::npos;
                    if (mode.rfind("mnn", 0) == 0 || plus_mnn) {
                        // mutual k nearest ("mnn" k = 1, "mnn2" k = 2, ...), joined transitively
                        const int kk = !plus_mnn && mode.size() > 3 ? std::stoi(mode.substr(3)) : 1;
                        const Eigen::Index n = sim.rows();
                        std::vector<std::vector<Eigen::Index>> top(static_cast<std::size_t>(n));
                        std::vector<Eigen::Index> parent(static_cast<std::size_t>(n));
                        for (Eigen::Index i = 0; i < n; ++i) {
                            parent[std::size_t(i)] = i;
                            std::vector<Eigen::Index> order;
                            for (Eigen::Index j = 0; j < n; ++j)
                                if (j != i) order.push_back(j);
                            const auto cut_at = order.begin() + std::min<std::ptrdiff_t>(kk, std::ptrdiff_t(order.size()));
                            std::partial_sort(order.begin(), cut_at, order.end(),
                                              [&](Eigen::Index x, Eigen::Index y) { return sim(i, x) > sim(i, y); });
                            top[std::size_t(i)].assign(order.begin(), cut_at);
                        }
                        std::function<Eigen::Index(Eigen::Index)> root = [&](Eigen::Index i) {
                            return parent[std::size_t(i)] == i ? i : parent[std::size_t(i)] = root(parent[std::size_t(i)]);
                        };
                        for (Eigen::Index i = 0; i < n; ++i)
                            for (Eigen::Index j : top[std::size_t(i)]) {
                                const auto& tj = top[std::size_t(j)];
                                if (std::find(tj.begin(), tj.end(), i) != tj.end()) parent[std::size_t(root(i))] = root(j);
                            }
                        if (plus_mnn)  // the cut's groups joined too
                            for (const auto& g : groups_found)
                                for (int c : g) parent[std::size_t(root(c))] = root(g[0]);
                        std::map<Eigen::Index, std::vector<int>> comp;
                        for (Eigen::Index i = 0; i < n; ++i) comp[root(i)].push_back(int(i));
                        groups_found.clear();
                        for (auto& [r, m] : comp) groups_found.push_back(m);
                    }
                    if (mode.find("+nn") != std::string::npos) {
                        // a lone clip joins the group of its nearest clip when that
                        // one stands out from every clip of the other groups
                        const double margin = std::getenv("LAB_NN_MARGIN") ? std::stod(std::getenv("LAB_NN_MARGIN")) : 0.15;
                        std::vector<int> gid(static_cast<std::size_t>(sim.rows()));
                        for (std::size_t g = 0; g < groups_found.size(); ++g)
                            for (int c : groups_found[g]) gid[std::size_t(c)] = int(g);
                        std::vector<std::pair<int, int>> moves;
                        for (std::size_t g = 0; g < groups_found.size(); ++g) {
                            if (groups_found[g].size() != 1) continue;
                            const int i = groups_found[g][0];
                            int j = -1;
                            for (int x = 0; x < int(sim.rows()); ++x)
                                if (x != i && (j < 0 || sim(i, x) > sim(i, j))) j = x;
                            if (j < 0) continue;
                            double second = -9;
                            for (int x = 0; x < int(sim.rows()); ++x)
                                if (x != i && gid[std::size_t(x)] != gid[std::size_t(j)]) second = std::max(second, sim(i, x));
                            if (sim(i, j) > 0 && sim(i, j) - second >= margin) moves.push_back({i, gid[std::size_t(j)]});
                        }
                        for (auto [i, g] : moves) {
                            groups_found[std::size_t(g)].push_back(i);
                            groups_found[std::size_t(gid[std::size_t(i)])].clear();
                        }
                        groups_found.erase(std::remove_if(groups_found.begin(), groups_found.end(),
                                                          [](const auto& g) { return g.empty(); }),
                                           groups_found.end());
                    }
                    if (!quiet) {
                        int multi = 0;
                        for (const auto& g : groups_found) multi += g.size() > 1;
                        std::fprintf(stderr, "trans round %d fold %d: thr %.3f, %d groups of several clips\n", round, fold, thr, multi);
                    }
                    if (!std::getenv("LAB_TRANS_FAST")) {
                        std::map<std::string, int> cluster_of;
                        for (std::size_t g = 0; g < groups_found.size(); ++g)
                            for (int k : groups_found[g]) cluster_of[(*tnames)[std::size_t(k)]] = int(g);
                        sa = scatter_stats(learning_groups(fold, &cluster_of), pca);
                        continue;
                    }
                    const double alpha = std::stod(std::getenv("LAB_TRANS_FAST"));
                    const bool seg = std::getenv("LAB_TRANS_ROWS") && std::string(std::getenv("LAB_TRANS_ROWS")) == "seg";
                    const bool lone = std::getenv("LAB_TRANS_LONE") != nullptr;
                    const Eigen::MatrixXf basis = st.basis.cast<float>();
                    const Eigen::RowVectorXf mu = st.mean.cast<float>();
                    std::vector<Mat> zs;
                    for (const auto& f : tf) {
                        const Mat z = (f.rowwise() - mu) * basis;
                        zs.push_back(seg ? Mat(condense(z)) : z);
                    }
                    // total covariance of the batch's rows
                    Eigen::MatrixXd tb = Eigen::MatrixXd::Zero(basis.cols(), basis.cols());
                    long tn = 0;
                    {
                        Eigen::RowVectorXd m = Eigen::RowVectorXd::Zero(basis.cols());
                        for (const auto& z : zs) m += z.colwise().sum().cast<double>(), tn += z.rows();
                        m /= double(tn);
                        for (const auto& z : zs) {
                            const Eigen::MatrixXd dv = z.cast<double>().rowwise() - m;
                            tb += dv.transpose() * dv;
                        }
                    }
                    // within covariance of the found groups: segment means
                    // against the group's mean of that segment, or frames
                    // against the group's mean frame
                    Eigen::MatrixXd wb = Eigen::MatrixXd::Zero(basis.cols(), basis.cols());
                    long dof = 0;
                    for (const auto& g : groups_found) {
                        if (g.size() < 2 && !lone) continue;
                        if (seg && g.size() >= 2) {
                            for (Eigen::Index sgm = 0; sgm < zs[0].rows(); ++sgm) {
                                Eigen::RowVectorXf m = Eigen::RowVectorXf::Zero(basis.cols());
                                for (int k : g) m += zs[std::size_t(k)].row(sgm);
                                m /= float(g.size());
                                for (int k : g) {
                                    const Eigen::RowVectorXd dv = (zs[std::size_t(k)].row(sgm) - m).cast<double>();
                                    wb += dv.transpose() * dv;
                                }
                                dof += long(g.size()) - 1;
                            }
                            continue;
                        }
                        long nr = 0;
                        Eigen::RowVectorXf m = Eigen::RowVectorXf::Zero(basis.cols());
                        for (int k : g) m += zs[std::size_t(k)].colwise().sum(), nr += zs[std::size_t(k)].rows();
                        m /= float(nr);
                        for (int k : g) {
                            const Eigen::MatrixXd dv = (zs[std::size_t(k)].rowwise() - m).cast<double>();
                            wb += dv.transpose() * dv;
                        }
                        dof += nr - 1;
                    }
                    sa = st;
                    if (dof > 0) sa.within = (double(base_dof) * st.within + alpha * wb) / (double(base_dof) + alpha * double(dof));
                    if (const char* tt = std::getenv("LAB_TRANS_TOTAL")) {
                        // the batch's total covariance pooled in, then the
                        // directions rotated so that it is diagonal again
                        const double beta = std::stod(tt);
                        const Eigen::MatrixXd t = (double(base_rows) * Eigen::MatrixXd(st.lambda.asDiagonal()) + beta * tb) /
                                                  (double(base_rows) + beta * double(tn));
                        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> te(t);
                        const Eigen::MatrixXd v = te.eigenvectors().rowwise().reverse();
                        sa.basis = st.basis * v;
                        sa.lambda = te.eigenvalues().reverse();
                        sa.within = v.transpose() * sa.within * v;
                    }
                }
                return solve_projection(sa, pp);
            };
            std::vector<Mat> fr;
            std::vector<std::string> labels, names;
            for (std::size_t i = 0; i < dev.names.size(); ++i)
                if (fold < 0 || fold_of(dev.names[i]) == fold)
                    fr.push_back(dev.frames[i]), labels.push_back(lab.at(dev.names[i])), names.push_back(dev.names[i]);
            const Projection pr = trans > 0 ? adapt(fr, &names, false) : solve_projection(st, pp);
            const char* tag = fold == -1 ? "full" : fold == -2 ? "no-dev" : fold == 0 ? "cv0" : "cv1";
            g_names.clear();
            for (std::size_t i = 0; i < dev.names.size(); ++i)
                if (fold < 0 || fold_of(dev.names[i]) == fold) g_names.push_back(dev.names[i]);
            print_eval(std::string(tag) + " n=" + std::to_string(fr.size()), evaluate(apply(fr, pr, post), labels));
            if (fold == -1 && other) {
                g_names = other->names;
                print_eval("other n=" + std::to_string(other->frames.size()), evaluate(apply(other->frames, pr, post), other_labels));
            }
            if (const char* ns = std::getenv("LAB_SUBSETS"); ns && fold >= 0) {
                // random subsets of the held-out shots: how steady the cut is
                std::vector<std::string> shots(labels.begin(), labels.end());
                std::sort(shots.begin(), shots.end());
                shots.erase(std::unique(shots.begin(), shots.end()), shots.end());
                std::mt19937 rng(7);
                const auto proj = apply(fr, pr, post);
                double sum = 0, mn = 1;
                int perfect = 0, runs = std::stoi(ns);
                std::map<int, int> failed_by_size;  // shots in the subset -> failures
                int order = 0, split = 0, split_low = 0, merged = 0;
                for (int r = 0; r < runs; ++r) {
                    std::shuffle(shots.begin(), shots.end(), rng);
                    // LAB_SUBSET_MIN / LAB_SUBSET_MAX: how many shots a batch holds (default 4 .. all)
                    const int lo = std::getenv("LAB_SUBSET_MIN") ? std::stoi(std::getenv("LAB_SUBSET_MIN")) : 4;
                    const int hi = std::getenv("LAB_SUBSET_MAX") ? std::min(int(shots.size()), std::stoi(std::getenv("LAB_SUBSET_MAX")))
                                                                 : int(shots.size());
                    const int k = std::uniform_int_distribution<int>(lo, hi)(rng);
                    std::set<std::string> keep(shots.begin(), shots.begin() + k);
                    std::vector<Mat> sf, sraw;
                    std::vector<std::string> sl, sn;
                    for (std::size_t i = 0; i < proj.size(); ++i)
                        if (keep.count(labels[i]))
                            sf.push_back(proj[i]), sl.push_back(labels[i]), sraw.push_back(fr[i]), sn.push_back(names[i]);
                    if (trans > 0) sf = apply(sraw, adapt(sraw, &sn, true), post);  // adapted to this batch alone
                    const Eval ev = evaluate(sf, sl);
                    const double f = ev.s.f1;
                    sum += f, mn = std::min(mn, f), perfect += f > 0.999;
                    if (f <= 0.999) {
                        ++failed_by_size[k];
                        // how it failed: no clean cut at all, a cut above the
                        // takes' last merge, or one below the first mixed merge
                        ++(ev.first_cross >= ev.last_within ? order
                           : ev.thr > ev.last_within      ? (ev.last_within < 0.45 ? split_low : split)
                                                          : merged);
                    }
                }
                std::printf("   subsets of %s: mean F1 %.3f min %.3f perfect %d/%d; failures by shots:", tag, sum / runs, mn,
                            perfect, runs);
                for (const auto& [k, c] : failed_by_size) std::printf(" %d:%d", k, c);
                std::printf("; no clean cut %d, cut above the takes %d (their last merge under 0.45: %d), below the first "
                            "mixed merge %d\n",
                            order, split + split_low, split_low, merged);
            }
        }
        std::fflush(stdout);
    }
    return 0;
}

// fit OUTDIR PCA OUT REG POWER SETS...: the projection from all groups of
// the sets ("dev" = frames of each clip of RAW), written as mean.npy and
// projection.npy.
int cmd_fit(const std::vector<std::string>& a) {
    const fs::path outdir = a[1];
    const int pca = std::stoi(a[2]);
    ProjectionParams pp;
    pp.out_dim = std::stoi(a[3]);
    pp.within_reg = std::stof(a[4]);
    pp.power = std::stof(a[5]);
    std::vector<MatrixRM> groups;
    for (std::size_t i = 6; i < a.size(); ++i) {
        const Set s = load_set(a[i]);
        for (const auto& f : s.frames) groups.push_back(f);
    }
    const Projection pr = solve_projection(scatter_stats(groups, pca), pp);
    save_npy(pr.mean, outdir / "mean.npy");
    save_npy(pr.matrix, outdir / "projection.npy");
    std::cerr << "ratios: " << pr.ratios.head(5).transpose() << " ... " << pr.ratios.tail(3).transpose() << "\n";
    return 0;
}

int cmd_time(const fs::path& codebook, const fs::path& frames) {
    const auto ex = raw_extractor(codebook);
    std::vector<fs::path> files;
    for (const auto& [name, f] : list_frames(frames)) files.push_back(f[0]);
    files.resize(std::min<std::size_t>(files.size(), 40));
    struct clk {
        static double now() {
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
        }
    };
    auto ms = [](double a, double b) { return b - a; };
    double t_dec = 0, t_rs = 0, t_sift = 0, t_vlad = 0, t_col = 0;
    FrameWorkspace ws;
    std::vector<float> v(std::size_t(ex.constants().codebook.rows()) * SIFT_DIM);
    std::vector<float> c(std::size_t(ex.layout().colour_grid * ex.layout().colour_grid * ex.layout().colour_bins.size()));
    std::clock_t c0 = std::clock();
    for (const auto& f : files) {
        auto t0 = clk::now();
        ex.decode(f, ws);
        auto t1 = clk::now();
        const auto [w, h] = working_size(ws.image.width, ws.image.height, ex.layout().work_pixels, ex.layout().min_side);
        resize_rgb(ws.image, w, h, ws.rgb, ws.rgb_tmp);
        luma(ws.rgb, ws.gray);
        auto t2 = clk::now();
        dense_sift(ws.gray, ex.layout().sift, ws.sift_scratch, ws.sift);
        auto t3 = clk::now();
        vlad(ws.sift, ex.constants().codebook, v.data(), ws.scores, ws.nearest);
        auto t4 = clk::now();
        colour_grid(ws.rgb, ex.layout().colour_grid, ex.layout().colour_bins, c.data());
        auto t5 = clk::now();
        t_dec += ms(t0, t1), t_rs += ms(t1, t2), t_sift += ms(t2, t3), t_vlad += ms(t3, t4), t_col += ms(t4, t5);
    }
    const double n = double(files.size());
    std::printf("decode %.2f resize %.2f sift %.2f vlad %.2f colour %.2f ms; cpu total %.2f ms/frame\n", t_dec / n,
                t_rs / n, t_sift / n, t_vlad / n, t_col / n, 1000.0 * double(std::clock() - c0) / CLOCKS_PER_SEC / n);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) {
        std::cerr << "usage: desc_lab codebook SEED OUT [K] | raw CB FRAMES OUT | rawaug CB SRC OUT NAUG SEED [NSYNTH] | eval RAW LABELS\n";
        return 2;
    }
    try {
        if (a[0] == "codebook") return cmd_codebook(unsigned(std::stoul(a[1])), a[2], a.size() > 3 ? std::stoi(a[3]) : 32);
        if (a[0] == "raw") return cmd_raw(a[1], a[2], a[3]);
        if (a[0] == "hcat") {  // hcat OUT SET... : rows of the same groups side by side
            Set out = load_set(a[2]);
            for (std::size_t k = 3; k < a.size(); ++k) {
                const Set more = load_set(a[k]);
                if (more.names != out.names) throw std::runtime_error(a[k] + " holds other groups than " + a[2]);
                for (std::size_t i = 0; i < out.frames.size(); ++i) {
                    Mat m(out.frames[i].rows(), out.frames[i].cols() + more.frames[i].cols());
                    m << out.frames[i], more.frames[i];
                    out.frames[i] = std::move(m);
                }
            }
            save_set(out, a[1]);
            return 0;
        }
        if (a[0] == "rawaug") return cmd_rawaug(a[1], a[2], a[3], std::stoi(a[4]), unsigned(std::stoul(a[5])), a.size() > 6 ? std::stoi(a[6]) : 400);
        if (a[0] == "time") return cmd_time(a[1], a[2]);
        if (a[0] == "fit") return cmd_fit(a);
        if (a[0] == "sweep") return cmd_sweep(a);
        if (a[0] == "eval") {
            const Set s = load_set(a[1]);
            const auto lab = load_labels(a[2]);
            std::vector<std::string> labels;
            for (const auto& n : s.names) labels.push_back(lab.at(n));
            print_eval("raw", evaluate(s.frames, labels));
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "unknown command\n";
    return 2;
}
