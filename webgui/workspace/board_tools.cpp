// Tools the board offers on top of the grouping: splitting one group at a
// stricter threshold, the similarity of two clips, how alike some clips are
// to each group, and duplicates (clips with the same content hash, and pairs
// that look nearly the same).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include <openssl/evp.h>

#include "webgui/workspace/board_tools.hpp"

#include "core/batch_adapt.hpp"
#include "core/grouping.hpp"
#include "core/similarity.hpp"
#include "webgui/shell/backend.hpp"

namespace ostrel {

namespace {

// Keeps the first occurrence of each text in the given order and skips everything else: ["b", 3,
// "a", "b"] gives b, a, and a value that is not an array gives an empty list. split_group uses
// positions in this list as matrix indexes, so a repeated id would be compared with itself.
std::vector<std::string> text_list(const json& v) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    if (!v.is_array()) return out;
    for (const auto& x : v)
        if (x.is_string() && seen.insert(x.get<std::string>()).second) out.push_back(x.get<std::string>());
    return out;
}

// The parts of `origs` that the board's own grouping at `t` keeps apart,
// each part of `parts` cut along them. A group made or changed by hand can
// hold clips whose own best matches lie outside it; grouped again on their
// own they could join what the board, which sees those matches, never puts
// together. Clips the board does not arrange (exported ones) stay with the
// largest piece of their part.
core::Partition apart_as_on_board(Backend& b, const std::vector<std::string>& origs, const core::Partition& parts,
                                  double t) {
    const std::vector<std::string> board = b._uncommitted();
    const auto history = b._merge_history(board);
    if (!history) return parts;
    std::map<std::string, int> label;
    int next = 0;
    for (const auto& group : core::cluster_by_threshold(history->history, t)) {
        for (int i : group) label[board.at(static_cast<size_t>(i))] = next;
        ++next;
    }
    core::Partition out;
    for (const auto& part : parts) {
        std::vector<std::vector<int>> pieces;
        std::map<int, size_t> piece_of;
        std::vector<int> loose;
        for (int i : part) {
            const auto it = label.find(origs.at(static_cast<size_t>(i)));
            if (it == label.end()) {
                loose.push_back(i);
                continue;
            }
            const auto [at, fresh] = piece_of.emplace(it->second, pieces.size());
            if (fresh) pieces.emplace_back();
            pieces[at->second].push_back(i);
        }
        std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& c) { return a.size() > c.size(); });
        if (pieces.empty()) pieces.emplace_back();
        pieces.front().insert(pieces.front().end(), loose.begin(), loose.end());
        for (auto& p : pieces) out.push_back(std::move(p));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& c) { return a.size() > c.size(); });
    return out;
}

}  // namespace

std::optional<std::string> content_hash(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::vector<char> buf(1 << 20);
    // The last read usually comes up short and sets the fail bit, yet gcount still reports its
    // bytes, so they are hashed before the loop condition ends the loop.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const std::streamsize got = in.gcount();
        if (got > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(got)) != 1) return std::nullopt;
    }
    // Reaching the end also stops the loop; only bad() tells a real read error apart, and then a
    // hash of partial content must not be returned.
    if (in.bad()) return std::nullopt;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) return std::nullopt;
    std::string out(2 * static_cast<size_t>(len), '0');
    // Each call writes two digits and a terminator, which the next call overwrites. The last
    // terminator lands on the string's own. 32 digest bytes give 64 characters.
    for (unsigned int i = 0; i < len; ++i) std::snprintf(out.data() + 2 * i, 3, "%02x", digest[i]);
    return out;
}

json split_group(Backend& b, const json& ids, double threshold) {
    if (!b.proj) return error_record("没有打开项目");
    std::vector<std::string> origs;
    for (const auto& o : text_list(ids))
        if (b.meta.contains(o)) origs.push_back(o);
    if (origs.size() < 2) return json{{"parts", json::array({origs})}, {"threshold", threshold}};
    const auto sim = b._sim(origs);
    if (!sim) return error_record("这一组里有素材还没有分析过，无法拆分");

    // Never looser than the board's own threshold, when it is known.
    if (b.board_threshold) threshold = std::max(threshold, *b.board_threshold);
    const core::MergeHistory history = core::_agglomerate(*sim);
    // The suggestion for these clips when it is stricter than the board's
    // threshold; otherwise just above the last merge, which parts the group,
    // but always above the board's threshold: a split is never looser than
    // the board (a group put together by hand parts just above the board's).
    double t = threshold;
    const std::optional<double> suggested = core::suggest_threshold(history);
    if (suggested && *suggested > threshold && core::cluster_by_threshold(history, *suggested).size() > 1) {
        t = *suggested;
    } else {
        std::vector<double> values = history.merge_values();
        std::erase_if(values, [](double v) { return std::isnan(v); });
        std::sort(values.begin(), values.end());
        if (values.empty()) {
            t = 1.0;
        } else {
            const double last = values.front();
            const auto above = std::upper_bound(values.begin(), values.end(), last);
            t = above != values.end() ? (last + *above) / 2 : std::nextafter(last, 2.0);
        }
        t = std::max(t, std::nextafter(threshold, 2.0));
    }
    json parts = json::array();
    for (const auto& group : apart_as_on_board(b, origs, core::cluster_by_threshold(history, t), t)) {
        json members = json::array();
        for (int i : group) members.push_back(origs.at(static_cast<size_t>(i)));
        parts.push_back(std::move(members));
    }
    return json{{"parts", std::move(parts)}, {"threshold", t}};
}

json clip_similarity(Backend& b, const std::string& a, const std::string& c) {
    if (!b.meta.contains(a) || !b.meta.contains(c)) return error_record("没有这个素材");
    const auto sim = b._sim({a, c});
    if (!sim) return json{{"similarity", nullptr}};
    const double v = (*sim)(0, 1);
    // An undefined similarity is reported as null, the same answer as when no matrix is available.
    return json{{"similarity", std::isnan(v) ? json(nullptr) : json(v)}};
}

json group_affinity(Backend& b, const json& ids, const json& groups_arg) {
    if (!b.proj) return error_record("没有打开项目");
    const std::vector<std::string> chosen = text_list(ids);
    const std::set<std::string> chosen_set(chosen.begin(), chosen.end());
    std::vector<std::vector<std::string>> members;
    std::vector<std::string> names = chosen;
    std::set<std::string> named(chosen.begin(), chosen.end());
    if (groups_arg.is_array())
        for (const auto& g : groups_arg) {
            members.emplace_back();
            for (const auto& o : text_list(g)) {
                if (chosen_set.count(o)) continue;
                members.back().push_back(o);
                if (named.insert(o).second) names.push_back(o);
            }
        }
    json scores = json::array();
    for (size_t gi = 0; gi < members.size(); ++gi) scores.push_back(nullptr);
    // The clips that can be compared (a fingerprint and a record), fitted
    // and checked as every view of the board sees them.
    std::vector<std::string> kept;
    const auto cached = b._cached_infos(names, true, &kept);
    if (!cached || kept.size() < 2) return json{{"scores", std::move(scores)}};
    const std::vector<core::VideoInfo> fitted = core::apply_fit(*cached, b._board_fit());
    const core::SimilarityRows rows(fitted, core::Centring::none);
    Backend::DetailMemo& d = b._detail_check();
    const auto places = Backend::_check_places(d, kept);
    std::map<std::string, size_t> at;
    for (size_t k = 0; k < kept.size(); ++k) at.emplace(kept[k], k);
    std::vector<double> sum(members.size(), 0.0);
    std::vector<size_t> count(members.size(), 0);
    for (const auto& c : chosen) {
        const auto ci = at.find(c);
        if (ci == at.end()) continue;
        const std::vector<double> row = rows.row(ci->second);
        for (size_t gi = 0; gi < members.size(); ++gi)
            for (const auto& o : members[gi]) {
                const auto oi = at.find(o);
                if (oi == at.end()) continue;
                double v = row[oi->second];
                if (places[ci->second] && places[oi->second])
                    v = d.check->adjusted(*places[ci->second], *places[oi->second], v);
                if (std::isnan(v)) continue;
                sum[gi] += v;
                ++count[gi];
            }
    }
    for (size_t gi = 0; gi < members.size(); ++gi)
        if (count[gi]) scores[gi] = sum[gi] / static_cast<double>(count[gi]);
    return json{{"scores", std::move(scores)}};
}

json duplicates(Backend& b, double near) {
    if (!b.proj) return error_record("没有打开项目");
    // Records made before content hashes were kept get theirs now.
    bool added = false;
    std::map<std::string, std::vector<std::string>> by_hash;
    std::vector<std::string> origs;
    for (auto& [orig, rec] : b.meta.items()) {
        if (!rec.is_object()) continue;
        origs.push_back(orig);
        if (!rec.contains("hash") || !rec["hash"].is_string()) {
            const auto h = content_hash(b._path(orig));
            if (!h) continue;
            rec["hash"] = *h;
            added = true;
        }
        by_hash[rec["hash"].get<std::string>()].push_back(orig);
    }
    if (added) b._persist(false);

    json same = json::array();
    std::map<std::string, std::string> hash_of;
    for (const auto& [h, list] : by_hash) {
        for (const auto& o : list) hash_of[o] = h;
        if (list.size() > 1) same.push_back(list);
    }
    json pairs = json::array();
    if (const auto sim = origs.size() > 1 ? b._sim(origs) : std::nullopt) {
        for (size_t i = 0; i < origs.size(); ++i) {
            for (size_t j = i + 1; j < origs.size(); ++j) {
                const double v = (*sim)(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
                if (!(v >= near)) continue;
                const auto hi = hash_of.find(origs[i]), hj = hash_of.find(origs[j]);
                if (hi != hash_of.end() && hj != hash_of.end() && hi->second == hj->second) continue;
                pairs.push_back(json::array({origs[i], origs[j], v}));
            }
        }
    }
    return json{{"same", std::move(same)}, {"near", std::move(pairs)}};
}

}  // namespace ostrel
