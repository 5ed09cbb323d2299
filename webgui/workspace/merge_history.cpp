// The merge history of the clips that re-grouping arranges, kept so that
// moving the threshold slider or opening a board again only cuts it instead
// of comparing every pair of clips once more.
//
// The history depends only on the clips compared, in their order, on their
// fingerprints and on the clips the board's fit is solved from. It is kept
// in memory and in a small file in the project folder, both under a key made
// of the descriptor version (with the way its last step is fitted to the
// batch) and, for every clip compared and every clip fitted, its name,
// content signature and length; any change to the clips or to the descriptor
// gives another key, and the history is then computed afresh.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/batch_adapt.hpp"
#include "core/features/extractor.hpp"
#include "core/fileio.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

namespace {

const char* const HISTORY_FILE = "merge_history.bin";
const char* const HISTORY_MAGIC = "ostrel merge history 2\n";

template <class T>
void put(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}

template <class T>
bool take(std::string_view& in, T& v) {
    if (in.size() < sizeof(T)) return false;
    std::memcpy(&v, in.data(), sizeof(T));
    in.remove_prefix(sizeof(T));
    return true;
}

// Header line, key line, clip count, the cut of the check (NaN: none), then
// per merge the two places and the value (native byte order: the file never
// leaves this machine's project).
std::string encode(const std::string& key, const Backend::CheckedHistory& c) {
    const core::MergeHistory& h = c.history;
    std::string out = HISTORY_MAGIC;
    out += key;
    out += '\n';
    put<std::int64_t>(out, h.n());
    put<double>(out, c.cut.value_or(std::numeric_limits<double>::quiet_NaN()));
    for (const auto& m : h.merges()) {
        put<std::int32_t>(out, m.place_i);
        put<std::int32_t>(out, m.place_j);
        put<double>(out, m.value);
    }
    return out;
}

// The history stored under `key`, or nothing when the file holds another
// key or is not a well-formed history (every merge joins two existing
// places, so cutting it can never go wrong).
std::optional<Backend::CheckedHistory> decode(std::string_view in, const std::string& key) {
    const std::string head = std::string(HISTORY_MAGIC) + key + '\n';
    if (in.substr(0, head.size()) != head) return std::nullopt;
    in.remove_prefix(head.size());
    std::int64_t n = 0;
    double cut = 0;
    if (!take(in, n) || n < 0 || n > (std::int64_t(1) << 30)) return std::nullopt;
    if (!take(in, cut) || std::isinf(cut)) return std::nullopt;
    const size_t count = n > 0 ? size_t(n - 1) : 0;
    if (in.size() != count * 16) return std::nullopt;
    std::vector<core::MergeHistory::Merge> merges(count);
    for (size_t t = 0; t < count; ++t) {
        std::int32_t i = 0, j = 0;
        double v = 0;
        take(in, i);
        take(in, j);
        take(in, v);
        const std::int64_t groups = n - std::int64_t(t);  // before this merge
        if (i < 0 || i >= j || j >= groups) return std::nullopt;
        merges[t] = {i, j, v};
    }
    return Backend::CheckedHistory{core::MergeHistory(int(n), std::move(merges)),
                                   std::isnan(cut) ? std::nullopt : std::optional<double>(cut)};
}

}  // namespace

// Names these clips in this order with the descriptor version, the way of
// fitting, and each clip's name, content signature and length.
std::string Backend::_clips_key(const std::vector<std::string>& origs) const {
    std::string text = core::default_extractor().version();
    text += '/';
    text += core::BATCH_FIT_VERSION;
    text += '\n';
    const auto index = ws::member_index(meta);
    for (const auto& orig : origs) {
        const auto it = index.find(orig);
        const json* rec = it == index.end() ? nullptr : it->second;
        text += orig;
        text += '\t';
        if (rec && rec->is_object()) {
            const json sig = rec->value("sig", json());
            const json secs = rec->value("seconds", json());
            text += sig.is_string() ? sig.get<std::string>() : sig.dump();
            text += '\t';
            text += secs.dump();
        }
        text += '\n';
    }
    return ws::md5_hex(text);
}

// The clips and the clips the board is fitted to (see _board_fit).
std::string Backend::_history_key(const std::vector<std::string>& origs) const {
    return ws::md5_hex(_clips_key(_fit_set()) + "/" + _clips_key(origs));
}

// True when every clip has a record and a fingerprint, in memory or in its
// cache file: the condition under which the clips can be compared at all.
bool Backend::_fingerprints_present(const std::vector<std::string>& origs) const {
    if (!fpdir) return false;
    std::error_code ec;
    const auto index = ws::member_index(meta);
    for (const auto& orig : origs) {
        const auto it = index.find(orig);
        if (it == index.end()) return false;
        if (fp.count(orig)) continue;
        const json& rec = *it->second;
        if (!rec.is_object() || !rec.contains("sig") || !rec["sig"].is_string()) return false;
        const std::string& sig = rec["sig"].get_ref<const std::string&>();
        if (!ws::plain_component(sig) || !fs::is_regular_file(*fpdir / (sig + ".npy"), ec)) return false;
    }
    return true;
}

std::optional<Backend::CheckedHistory> Backend::_merge_history(const std::vector<std::string>& origs, bool fresh) {
    if (origs.size() < 2) return std::nullopt;
    const std::string key = _history_key(origs);
    if (!fresh && _fingerprints_present(origs)) {
        if (history_memo && history_memo->first == key) return history_memo->second;
        if (proj)
            if (auto bytes = core::read_file(*proj / HISTORY_FILE))
                if (auto h = decode(*bytes, key)) {
                    history_memo.emplace(key, *h);
                    return h;
                }
    }
    auto table = _sim_triangle(origs);
    if (!table) return std::nullopt;
    const core::BatchFit& fit = _board_fit();
    CheckedHistory h{core::_agglomerate(std::move(*table)), fit.cut_of_all ? fit.cut : std::nullopt};
    history_memo.emplace(key, h);
    if (proj) {
        try {
            core::write_file_atomic(*proj / HISTORY_FILE, encode(key, h));
        } catch (const std::exception&) {
            // only a cache: the next opening computes it again
        }
    }
    return h;
}

}  // namespace ostrel
