// The similarities every view of the board reads: cached fingerprints,
// the board's batch fit, the check of local detail, and the tables built
// from them for any list of clips.
#include <algorithm>
#include <cstdint>
#include <cmath>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/batch_adapt.hpp"
#include "core/copies.hpp"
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
    const auto& copies = _copies();
    for (const auto& [orig, rec] : meta.items()) {
        if (truthy(rec.value("committed", json(false))) || copies.count(orig)) continue;
        all.push_back(orig);
        if (!truthy(rec.value("isNew", json(false)))) board.push_back(orig);
    }
    // A board of a few clips (or one never analysed) is fitted with its new clips.
    return board.size() >= size_t(core::MIN_VIDEOS_FOR_CENTERING) ? board : all;
}

const std::unordered_map<std::string, std::string>& Backend::_copies() const {
    const std::vector<std::string> all = _uncommitted();
    // Keyed by the clips and their content (not by the copies, which
    // _clips_key would ask for through the fit set).
    std::string text;
    const auto index = ws::member_index(meta);
    for (const auto& orig : all) {
        const json& rec = *index.at(orig);
        const json sig = rec.value("sig", json());
        text += orig + '\t' + (sig.is_string() ? sig.get<std::string>() : std::string()) + '\n';
    }
    const std::string key = ws::md5_hex(text);
    if (copies_memo && copies_memo->first == key) return copies_memo->second;
    std::vector<core::ClipSketch> sketches(all.size());
    for (size_t k = 0; k < all.size() && fpdir; ++k) {
        const json sig = index.at(all[k])->value("sig", json());
        if (!sig.is_string() || !ws::plain_component(sig.get<std::string>())) continue;
        if (const auto bytes = core::read_file(*fpdir / (sig.get<std::string>() + ".sketch")))
            if (auto sk = core::decode_sketch(*bytes)) sketches[k] = std::move(*sk);
    }
    const auto found = core::find_copies(sketches);
    std::unordered_map<std::string, std::string> copies;
    for (size_t k = 0; k < all.size(); ++k)
        if (found[k]) copies.emplace(all[k], all[*found[k]]);
    copies_memo.emplace(key, std::move(copies));
    return copies_memo->second;
}

std::vector<std::string> Backend::_originals_of(const std::vector<std::string>& origs, std::vector<size_t>* place) const {
    const auto& copies = _copies();
    std::vector<std::string> out;
    std::unordered_map<std::string, size_t> at;
    if (place) place->clear();
    for (const auto& o : origs) {
        const auto c = copies.find(o);
        const std::string& original = c == copies.end() ? o : c->second;
        auto [it, fresh] = at.emplace(original, out.size());
        if (fresh) out.push_back(original);
        if (place) place->push_back(it->second);
    }
    return out;
}

std::function<std::optional<core::ClipPoints>(size_t)> Backend::_points_reader(const std::vector<std::string>& origs) const {
    std::vector<fs::path> files;
    std::vector<std::string> sigs;
    const auto index = ws::member_index(meta);
    for (const auto& orig : origs) {
        const auto it = index.find(orig);
        const json sig = it == index.end() ? json() : it->second->value("sig", json());
        const bool plain = sig.is_string() && ws::plain_component(sig.get<std::string>());
        files.push_back(fpdir && plain ? *fpdir / (sig.get<std::string>() + ".pts") : fs::path());
        sigs.push_back(plain ? sig.get<std::string>() : std::string());
    }
    // Reads on any thread: touches nothing of the Backend. The points of
    // clips just read come from memory while that lasts.
    std::weak_ptr<const std::unordered_map<std::string, core::ClipPoints>> fresh = fresh_points;
    return [files = std::move(files), sigs = std::move(sigs), fresh](size_t k) -> std::optional<core::ClipPoints> {
        if (k >= files.size()) return std::nullopt;
        if (const auto held = fresh.lock())
            if (const auto it = held->find(sigs[k]); it != held->end()) return it->second;
        if (files[k].empty()) return std::nullopt;
        const auto bytes = core::read_file(files[k]);
        return bytes ? core::decode_points(*bytes) : std::nullopt;
    };
}

const core::BatchFit& Backend::_board_fit() {
    const std::vector<std::string> set = _fit_set();
    const std::string key = _clips_key(set);
    if (!fit_memo || fit_memo->first != key) {
        std::vector<std::string> kept;
        const auto infos = _cached_infos(set, true, &kept);
        // The fit learns from the pairs of its groups that their detail
        // verifies. Each pair is scored once; points are read as they are
        // needed and let go at once, so that a large board's grouping does
        // not hold them while its similarity table is made.
        const auto read = _points_reader(kept);
        std::unordered_map<std::uint64_t, int> scored;
        const core::MatchesOf matches = [&](size_t i, size_t j) {
            const std::uint64_t pair = (std::uint64_t(std::min(i, j)) << 32) | std::uint64_t(std::max(i, j));
            if (const auto it = scored.find(pair); it != scored.end()) return it->second;
            const auto a = read(i);
            const auto b = a ? read(j) : std::nullopt;
            const int s = a && b ? core::detail_score(*a, *b, core::AdaptOptions{}.verified) : -1;
            scored.emplace(pair, s);
            return s;
        };
        fit_memo.emplace(key, core::fit_fingerprints(*infos, matches));
    }
    return fit_memo->second;
}

Backend::DetailMemo& Backend::_detail_check(const std::vector<std::string>* origs,
                                            std::vector<core::VideoInfo>* fitted) {
    const std::vector<std::string> board = _fit_set();
    const std::vector<std::string> all = _originals_of(_uncommitted());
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
    for (size_t k = 0; k < memo.origs.size(); ++k) {
        memo.place.emplace(memo.origs[k], k);
        flags.push_back(on_board.count(memo.origs[k]) ? 1 : 0);
    }
    const core::BatchFit& fit = _board_fit();
    // Read on the check's own threads.
    auto points = _points_reader(memo.origs);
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
    std::vector<size_t> at_original;
    const std::vector<std::string> originals = _originals_of(origs, &at_original);
    if (originals.size() != origs.size()) {
        // Copies are measured as their originals, 1 with them.
        if (originals.size() < 2) {
            if (origs.size() < 2 || !_cached_infos(origs)) return std::nullopt;
            return core::SimMatrix::Ones(Eigen::Index(origs.size()), Eigen::Index(origs.size()));
        }
        const auto sim = _sim(originals);
        if (!sim) return std::nullopt;
        const Eigen::Index n = Eigen::Index(origs.size());
        core::SimMatrix out(n, n);
        for (Eigen::Index i = 0; i < n; ++i)
            for (Eigen::Index j = 0; j < n; ++j)
                out(i, j) = (*sim)(Eigen::Index(at_original[size_t(i)]), Eigen::Index(at_original[size_t(j)]));
        return out;
    }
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
    std::vector<size_t> at_original;
    const std::vector<std::string> originals = _originals_of(origs, &at_original);
    if (originals.size() != origs.size()) {
        // Copies are measured as their originals, 1 with them.
        std::optional<core::SimTriangle> tri;
        if (originals.size() >= 2) {
            tri = _sim_triangle(originals);
            if (!tri) return std::nullopt;
        } else if (origs.size() < 2 || !_cached_infos(origs)) {
            return std::nullopt;
        }
        core::SimTriangle out(Eigen::Index(origs.size()));
        for (Eigen::Index i = 0; i < out.n(); ++i)
            for (Eigen::Index j = i + 1; j < out.n(); ++j) {
                const size_t a = at_original[size_t(i)], b = at_original[size_t(j)];
                out.at(i, j) = a == b ? 1.0 : (*tri)(Eigen::Index(a), Eigen::Index(b));
            }
        return out;
    }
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
