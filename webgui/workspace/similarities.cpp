// The similarities every view of the board reads: cached fingerprints,
// the board's batch fit, the check of local detail, and the tables built
// from them for any list of clips.
#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/batch_adapt.hpp"
#include "core/discovery.hpp"
#include "core/errors.hpp"
#include "core/fileio.hpp"
#include "core/grouping.hpp"
#include "core/work_clock.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/clip_list.hpp"
#include "webgui/workspace/util.hpp"
#include "webgui/workspace/regrouping.hpp"

namespace ostrel {

std::optional<std::vector<core::VideoInfo>> Backend::_cached_infos(const std::vector<std::string>& origs,
                                                                   bool skip_missing, std::vector<std::string>* kept) {
    std::vector<core::VideoInfo> infos;
    infos.reserve(origs.size());
    const auto index = ws::member_index(meta);
    for (const auto& orig : origs) {
        const auto it = index.find(orig);
        const json* found = it == index.end() ? nullptr : it->second;
        auto f = _get_fp(orig, found);
        // A clip without a record has no place or length to compare by.
        if (!f || !found) {
            if (skip_missing) continue;
            return std::nullopt;
        }
        const json& rec = *found;
        core::VideoInfo info;
        // The current place (_path) from the record found above.
        const auto rel = rec.find("rel");
        info.path = _orig_path(rel != rec.end() && rel->is_string() ? rel->get<std::string>() : orig);
        info.fingerprint = std::move(*f);
        info.frame_count = rec.contains("seconds") && rec["seconds"].is_number() ? rec["seconds"].get<int>() : 0;
        infos.push_back(std::move(info));
        if (kept) kept->push_back(orig);
    }
    return infos;
}

std::vector<std::string> Backend::_fit_set() const {
    std::vector<std::string> all, board;
    for (const auto& [orig, rec] : meta.items()) {
        if (truthy(rec.value("committed", json(false)))) continue;
        all.push_back(orig);
        if (!truthy(rec.value("isNew", json(false)))) board.push_back(orig);
    }
    // A board of a few clips (or one never analysed) is fitted with its new clips.
    return board.size() >= size_t(core::MIN_VIDEOS_FOR_CENTERING) ? board : all;
}

const core::BatchFit& Backend::_board_fit() {
    const std::vector<std::string> set = _fit_set();
    const std::string key = _clips_key(set);
    if (!fit_memo || fit_memo->first != key) {
        const auto infos = _cached_infos(set, true);
        fit_memo.emplace(key, core::fit_fingerprints(*infos));
    }
    return fit_memo->second;
}

Backend::DetailMemo& Backend::_detail_check(const std::vector<std::string>* origs,
                                            std::vector<core::VideoInfo>* fitted) {
    const std::vector<std::string> board = _fit_set();
    const std::vector<std::string> all = _uncommitted();
    const std::string key = _clips_key(board) + "/" + _clips_key(all);
    if (detail_memo && detail_memo->key == key) return *detail_memo;
    DetailMemo memo;
    memo.key = key;
    // Clips the caller has fitted already, when they are these (every one
    // with a fingerprint), need not be read and fitted again.
    const bool given = origs && fitted && *origs == all;
    const auto infos = given ? std::optional<std::vector<core::VideoInfo>>() : _cached_infos(all, true, &memo.origs);
    if (given) memo.origs = all;
    const std::set<std::string> on_board(board.begin(), board.end());
    std::vector<char> flags;
    std::vector<fs::path> files;
    std::vector<std::string> sigs;
    const auto index = ws::member_index(meta);
    for (size_t k = 0; k < memo.origs.size(); ++k) {
        const std::string& orig = memo.origs[k];
        memo.place.emplace(orig, k);
        flags.push_back(on_board.count(orig) ? 1 : 0);
        const json& rec = *index.at(orig);
        const json sig = rec.value("sig", json());
        const bool plain = sig.is_string() && ws::plain_component(sig.get<std::string>());
        files.push_back(fpdir && plain ? *fpdir / (sig.get<std::string>() + ".pts") : fs::path());
        sigs.push_back(plain ? sig.get<std::string>() : std::string());
    }
    const core::BatchFit& fit = _board_fit();
    // Read on the check's own threads: touches nothing of the Backend. The
    // points of clips just read come from memory while that lasts.
    std::weak_ptr<const std::unordered_map<std::string, core::ClipPoints>> fresh = fresh_points;
    auto points = [files, sigs, fresh](size_t k) -> std::optional<core::ClipPoints> {
        if (const auto held = fresh.lock())
            if (const auto it = held->find(sigs[k]); it != held->end()) return it->second;
        if (files[k].empty()) return std::nullopt;
        const auto bytes = core::read_file(files[k]);
        return bytes ? core::decode_points(*bytes) : std::nullopt;
    };
    memo.check = std::make_unique<core::DetailCheck>(given ? std::move(*fitted) : core::apply_fit(*infos, fit),
                                                     std::move(flags), fit.cut, std::move(points));
    detail_memo = std::move(memo);
    return *detail_memo;
}

std::vector<std::optional<size_t>> Backend::_check_places(const DetailMemo& d, const std::vector<std::string>& origs) {
    std::vector<std::optional<size_t>> out;
    out.reserve(origs.size());
    for (const auto& o : origs) {
        const auto it = d.place.find(o);
        // A clip outside the board (exported meanwhile) keeps its measures.
        out.push_back(it == d.place.end() ? std::nullopt : std::optional<size_t>(it->second));
    }
    return out;
}

std::optional<std::vector<core::VideoInfo>> Backend::_infos(const std::vector<std::string>& origs) {
    auto infos = _cached_infos(origs);
    if (!infos || infos->size() < 2) return std::nullopt;
    return core::apply_fit(*infos, _board_fit());
}

std::optional<core::SimMatrix> Backend::_sim(const std::vector<std::string>& origs) {
    auto infos = _infos(origs);
    if (!infos) return std::nullopt;
    core::SimMatrix sim = core::similarity_matrix(*infos, core::Centring::none);
    DetailMemo& d = _detail_check();
    const auto at = _check_places(d, origs);
    for (Eigen::Index i = 0; i < sim.rows(); ++i)
        for (Eigen::Index j = i + 1; j < sim.cols(); ++j)
            if (at[size_t(i)] && at[size_t(j)])
                sim(i, j) = sim(j, i) = d.check->adjusted(*at[size_t(i)], *at[size_t(j)], sim(i, j));
    return sim;
}

std::optional<core::SimTriangle> Backend::_sim_triangle(const std::vector<std::string>& origs) {
    auto infos = _infos(origs);
    if (!infos) return std::nullopt;
    core::SimTriangle tri = core::similarity_triangle(*infos, core::Centring::none);
    DetailMemo& d = _detail_check(&origs, &*infos);  // takes the fitted clips when it has none yet
    if (d.origs == origs) {
        // The whole board: its nearest clips read off this table, scored on all cores.
        d.check->adjust(tri);
    } else {
        const auto at = _check_places(d, origs);
        for (Eigen::Index i = 0; i < tri.n(); ++i)
            for (Eigen::Index j = i + 1; j < tri.n(); ++j)
                if (at[size_t(i)] && at[size_t(j)])
                    tri.at(i, j) = d.check->adjusted(*at[size_t(i)], *at[size_t(j)], tri(i, j));
    }
    return tri;
}

}  // namespace ostrel
