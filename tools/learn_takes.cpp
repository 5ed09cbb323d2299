// GCC 12 warns falsely inside Eigen's AVX-512 product kernels (its
// _mm512_undefined_* intrinsics count as uninitialised); nothing of ours is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include "tools/learn_takes.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/clip_facts.hpp"
#include "core/discovery.hpp"
#include "core/fileio.hpp"
#include "core/fingerprint.hpp"
#include "core/frame_sampling.hpp"

namespace ostrel::tools {

using ostrel::core::features::DsiftVladExtractor;
using ostrel::core::features::FrameWorkspace;
using ostrel::core::features::RgbImage;

namespace {

// Rows of one clip, kept apart so that the clip can serve both as a group of frames and as one
// take of its shot. The corpus path is part of the key, so equal labels in two corpora stay two
// shots.
struct ClipRows {
    std::string shot;  // corpus and shot: the takes that belong together
    MatrixRM frames;   // raw vectors, one row per sampled frame
};

// Worker threads draw clip indices from one shared counter, and each writes only the slot of the
// index it drew. The result therefore needs no lock and keeps the order of the clip list,
// whichever thread finishes first.
std::vector<ClipRows> read_corpus(const DsiftVladExtractor& ex, const fs::path& corpus, int jobs) {
    const auto text = ostrel::core::read_file(corpus / "labels.json");
    if (!text) throw std::runtime_error("no labels.json in " + corpus.string());
    const auto labels = nlohmann::json::parse(*text);
    const std::vector<fs::path> clips = ostrel::core::list_videos(corpus / "clips");
    std::vector<ClipRows> out(clips.size());
    std::atomic<size_t> next{0};
    {
        // The pool lives in its own scope because the jthread destructors join there; every slot
        // is filled before the code below reads `out`.
        std::vector<std::jthread> pool;
        for (int t = 0; t < jobs; ++t)
            pool.emplace_back([&] {
                // One workspace and one row buffer per thread, reused from frame to frame;
                // push_back stores a copy of `rv` before the next frame overwrites it.
                FrameWorkspace ws;
                Eigen::RowVectorXf rv;
                for (size_t i; (i = next++) < clips.size();) {
                    const auto facts = ostrel::core::read_clip_facts_here(clips[i], "");
                    std::vector<Eigen::RowVectorXf> rows;
                    ostrel::core::for_each_frame(clips[i], ostrel::core::descriptor_request(facts, 1, 1),
                                                 [&](const RgbImage& img) {
                                                     ex.raw(img, ws, rv);
                                                     rows.push_back(rv);
                                                 });
                    // The matrix is sized only after decoding, when the number of frames is known;
                    // a clip that gave none becomes a matrix with no rows.
                    MatrixRM m(Eigen::Index(rows.size()), ex.raw_dim());
                    for (size_t r = 0; r < rows.size(); ++r) m.row(Eigen::Index(r)) = rows[r];
                    const std::string name = clips[i].filename().string();
                    if (!labels.contains(name)) throw std::runtime_error("no label for " + name);
                    out[i] = {corpus.string() + "/" + labels[name].get<std::string>(), std::move(m)};
                }
            });
    }
    std::erase_if(out, [](const ClipRows& c) { return c.frames.rows() == 0; });
    return out;
}

}  // namespace

ScatterStats learn_from_takes(const DsiftVladExtractor& ex, const std::vector<fs::path>& corpora,
                              const TakesRecipe& recipe) {
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one
    // thread.
    const int jobs = recipe.jobs > 0 ? recipe.jobs : std::max(1, int(std::thread::hardware_concurrency()));
    std::vector<ClipRows> clips;
    for (const auto& c : corpora) {
        auto rows = read_corpus(ex, c, jobs);
        std::cerr << "takes: " << rows.size() << " clips of " << c.filename().string() << "\n";
        for (auto& r : rows) clips.push_back(std::move(r));
    }
    if (clips.empty()) throw std::runtime_error("no clip with frames in the corpora");

    // Leading directions and the frames' own spread, one group per clip.
    std::vector<MatrixRM> groups;
    groups.reserve(clips.size());
    for (const auto& c : clips) groups.push_back(c.frames);
    ScatterStats s = scatter_stats(groups, recipe.pca_dim);
    // Frees the second copy of all raw rows before the projected ones are built.
    groups.clear();

    // How takes of one shot differ, segment by segment, in those directions.
    const Eigen::Index k = s.basis.cols();
    const Eigen::MatrixXf basis = s.basis.cast<float>();
    const Eigen::RowVectorXf mean = s.mean.cast<float>();
    std::map<std::string, std::vector<ostrel::core::Fingerprint>> by_shot;
    for (const auto& c : clips) {
        const MatrixRM projected = (c.frames.rowwise() - mean) * basis;
        std::vector<std::vector<float>> frames;
        for (Eigen::Index r = 0; r < projected.rows(); ++r)
            frames.emplace_back(projected.row(r).data(), projected.row(r).data() + k);
        by_shot[c.shot].push_back(ostrel::core::condense_frames(frames));
    }
    Eigen::MatrixXd takes = Eigen::MatrixXd::Zero(k, k);
    double take_dof = 0;
    for (const auto& [shot, prints] : by_shot) {
        // A single take equals its own mean, so it would add neither spread nor degrees of
        // freedom.
        if (prints.size() < 2) continue;
        for (Eigen::Index seg = 0; seg < prints[0].rows(); ++seg) {
            Eigen::RowVectorXd m = Eigen::RowVectorXd::Zero(k);
            for (const auto& p : prints) m += p.row(seg).cast<double>();
            m /= double(prints.size());
            for (const auto& p : prints) {
                const Eigen::RowVectorXd d = p.row(seg).cast<double>() - m;
                takes.noalias() += d.transpose() * d;
            }
            // The mean uses up one degree per segment: three takes compared over three segments
            // add 2 * 3 = 6.
            take_dof += double(prints.size()) - 1;
        }
    }
    if (take_dof == 0) throw std::runtime_error("no shot with two takes in the corpora");
    const double frame_dof = double(s.dof) * recipe.frame_weight;
    // s.within is an average, so multiplying by its degrees turns it back into a sum before
    // pooling. With take_dof 60, s.dof 200 and weight 0.5, frame_dof is 100 and the total is
    // divided by 160, which also becomes s.dof; s.rows still counts frames.
    s.within = (takes + s.within * frame_dof) / (take_dof + frame_dof);
    s.dof = long(std::lround(take_dof + frame_dof));
    std::cerr << "takes: " << clips.size() << " clips, " << by_shot.size() << " shots, " << take_dof
              << " degrees of freedom between takes, " << frame_dof << " within clips\n";
    return s;
}

}  // namespace ostrel::tools
