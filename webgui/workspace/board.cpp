// The board exchanged with the page: the payload built from the open
// project's groups and records, saving the page's arrangement, cover frames
// and the addresses under which the media server plays each clip.
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "webgui/shell/backend.hpp"
#include "webgui/workspace/file_safety.hpp"
#include "webgui/workspace/regrouping.hpp"
#include "webgui/workspace/take_rating.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

namespace {

// A stored member as it is, or `fallback` when the record lacks it.
json member_or(const json& rec, const char* key, json fallback) {
    auto it = rec.find(key);
    return it != rec.end() ? *it : fallback;
}

std::string text_or_empty(const json& rec, const char* key) {
    auto it = rec.find(key);
    return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// How many recent revisions remember the page that made them.
constexpr size_t REV_HISTORY = 64;

const char* const STALE_BOARD =
    "看板已在另一个窗口或标签页里改过，这次的修改没有保存，以免覆盖那边的修改。请重新载入看板后再改。";

[[noreturn]] void bad_board(const std::string& what) {
    throw std::invalid_argument("看板数据无效：" + what);
}

// A frame number from the page: any JSON number, cut toward zero.
long long frame_value(const json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(INT64_MAX)) bad_board("frame 超出范围");
        return static_cast<long long>(u);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) bad_board("frame 超出范围");
        return static_cast<long long>(d);
    }
    bad_board("frame 不是数字");
}

// An optional text of the board: absent or null is "", any other non-text fails.
std::string optional_text(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    if (!it->is_string()) bad_board(std::string(key) + " 不是文本");
    return it->get<std::string>();
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

std::string Backend::_video_url(const std::string& orig, const json& clip_meta) const {
    std::string rel = clip_meta.is_object() ? text_or_empty(clip_meta, "rel") : std::string();
    if (rel.empty()) rel = orig;
    // A clip whose exported copy is gone plays from where it first lay
    // (only an exported clip can lie elsewhere: no look at the disk otherwise).
    if (proj && source && rel != orig && !present(*source / rel) && present(*source / orig)) rel = orig;
    std::string url = "videos/";
    size_t start = 0;
    for (;;) {
        const size_t slash = rel.find('/', start);
        url += ws::percent_encode(std::string_view(rel).substr(start, slash - start));
        if (slash == std::string::npos) break;
        url += '/';
        start = slash + 1;
    }
    return url;
}

json Backend::_payload() {
    const auto index = ws::member_index(meta);
    json out_groups = json::array();
    for (const auto& g : groups) {
        json items = json::array();
        bool has_new = false;
        if (auto origs = g.find("origs"); origs != g.end() && origs->is_array()) {
            for (const auto& id : *origs) {
                if (!id.is_string()) continue;
                const std::string& orig = id.get_ref<const std::string&>();
                const auto rec_it = index.find(orig);
                if (rec_it == index.end()) continue;
                const json& rec = *rec_it->second;
                json item = json::object();
                item["id"] = orig;
                item["name"] = orig;
                item["sprite"] = "sprites/" + text_or_empty(rec, "sig") + ".jpg";
                item["video"] = _video_url(orig, rec);
                item["cols"] = member_or(rec, "cols", 1);
                item["aspect"] = member_or(rec, "aspect", 0.56);
                item["seconds"] = member_or(rec, "seconds", 1);
                item["committed"] = member_or(rec, "committed", false);
                item["isNew"] = member_or(rec, "isNew", false);
                item["tag"] = member_or(rec, "tag", "");
                item["frame"] = member_or(rec, "frame", 0);
                item["prompt"] = member_or(rec, "prompt", "");
                item["pick"] = truthy(member_or(rec, "pick", false));
                // Where a prompt found at ingestion came from ("tag:comment", "file:a.txt").
                if (auto from = rec.find("prompt_from"); from != rec.end() && from->is_string()) item["promptFrom"] = *from;
                // Where an exported clip lies in the library, to tell when its name is out of date.
                if (truthy(item["committed"]) && rec.contains("rel") && rec["rel"].is_string()) item["lib"] = rec["rel"];
                if (truthy(item["isNew"])) has_new = true;
                items.push_back(std::move(item));
            }
        }
        json pg = object_with_room(6);
        pg["name"] = text_or_empty(g, "name");
        pg["note"] = text_or_empty(g, "note");
        pg["prompt"] = text_or_empty(g, "prompt");
        pg["items"] = std::move(items);
        pg["hasNew"] = has_new;
        // A group the user arranged by hand (a re-grouping can leave it as it is).
        if (regrouping::hand_made(g)) pg["hand"] = true;
        out_groups.push_back(std::move(pg));
    }
    // Room for what callers add to the board (threshold, counts, ...).
    json payload = object_with_room(8);
    payload["groups"] = std::move(out_groups);
    payload["last_scan"] = last_scan;
    // The revision this board is, for the page's next save.
    payload["rev"] = board_rev;
    // The threshold the board was grouped at, once known.
    if (board_threshold) payload["threshold"] = *board_threshold;
    // Each take's quality and each group's suggested take.
    add_ratings(*this, payload);
    return payload;
}

json Backend::current_payload() { return _payload(); }

void Backend::_new_revision(const std::string& page) {
    ++board_rev;
    rev_makers.emplace_back(board_rev, page);
    while (rev_makers.size() > REV_HISTORY) rev_makers.pop_front();
}

std::optional<json> Backend::_stale_save(const json& rev, const json& page) const {
    if (rev.is_null()) return std::nullopt;  // a caller that does not know revisions
    const std::uint64_t base = rev.is_number_unsigned() ? rev.get<std::uint64_t>()
                               : rev.is_number_integer() && rev.get<long long>() >= 0
                                   ? static_cast<std::uint64_t>(rev.get<long long>())
                                   : 0;
    if (base == board_rev) return std::nullopt;
    // Newer revisions, all made by this page's own saves (one still under
    // way when the page sent the next): its board is the latest.
    const std::string who = page.is_string() ? page.get<std::string>() : std::string();
    bool own = !who.empty() && base < board_rev && !rev_makers.empty() && rev_makers.front().first <= base + 1;
    for (const auto& [r, maker] : rev_makers)
        if (r > base && maker != who) own = false;
    if (own) return std::nullopt;
    json e = error_record(STALE_BOARD);
    e["stale"] = true;
    e["rev"] = board_rev;
    return e;
}

json Backend::save_state(const json& groups_arg, const json& rev, const json& page, const json& extra) {
    if (!proj) return error_record("没有打开项目");
    if (auto stale = _stale_save(rev, page)) return *stale;
    if (!groups_arg.is_array()) bad_board("groups 不是列表");
    // The board's threshold as the page holds it (after an undo, say).
    std::optional<std::optional<double>> threshold;
    if (extra.is_object()) {
        if (auto t = extra.find("threshold"); t != extra.end()) {
            if (t->is_null()) threshold.emplace(std::nullopt);
            else if (t->is_number() && std::isfinite(t->get<double>()) && std::fabs(t->get<double>()) <= 1.0)
                threshold.emplace(t->get<double>());
            else
                bad_board("threshold 应是 -1 到 1 之间的数");
        }
    } else if (!extra.is_null()) {
        bad_board("看板设置不是对象");
    }

    // Everything is checked before anything changes, so a bad board leaves
    // both the memory copy and the file as they were.
    struct ClipUpdate {
        std::string id;
        std::string tag;
        std::string prompt;
        std::optional<long long> frame;
        std::optional<bool> pick;
    };
    struct GroupUpdate {
        std::string name, note, prompt;
        std::vector<ClipUpdate> clips;
        bool hand = false;
    };
    std::vector<GroupUpdate> board;
    for (const auto& g : groups_arg) {
        if (!g.is_object()) bad_board("分组不是对象");
        GroupUpdate gu{optional_text(g, "name"), optional_text(g, "note"),
                       optional_text(g, "prompt"), {}};
        if (auto hand = g.find("hand"); hand != g.end() && !hand->is_null()) {
            if (!hand->is_boolean()) bad_board("hand 不是真假值");
            gu.hand = hand->get<bool>();
        }
        auto clips = g.find("clips");
        if (clips != g.end() && !clips->is_null()) {
            if (!clips->is_array()) bad_board("clips 不是列表");
            for (const auto& c : *clips) {
                if (!c.is_object()) bad_board("素材不是对象");
                auto id = c.find("id");
                if (id == c.end() || !id->is_string()) bad_board("素材缺少 id");
                ClipUpdate cu{id->get<std::string>(), optional_text(c, "tag"),
                              optional_text(c, "prompt"), std::nullopt, std::nullopt};
                if (auto f = c.find("frame"); f != c.end() && !f->is_null()) cu.frame = frame_value(*f);
                if (auto p = c.find("pick"); p != c.end() && !p->is_null()) {
                    if (!p->is_boolean()) bad_board("pick 不是真假值");
                    cu.pick = p->get<bool>();
                }
                gu.clips.push_back(std::move(cu));
            }
        }
        board.push_back(std::move(gu));
    }

    json new_groups = json::array();
    for (auto& gu : board) {
        json origs = json::array();
        for (auto& cu : gu.clips) {
            if (auto rec = meta.find(cu.id); rec != meta.end()) {
                (*rec)["tag"] = cu.tag;
                // A prompt found at ingestion no longer came from there once the user changed it.
                if (rec->contains("prompt_from") && (*rec)["prompt"] != cu.prompt) rec->erase("prompt_from");
                (*rec)["prompt"] = cu.prompt;
                if (cu.frame) (*rec)["frame"] = *cu.frame;
                // The pick is kept as an extra key, written once the user picks.
                if (cu.pick && (*cu.pick || rec->contains("pick"))) (*rec)["pick"] = *cu.pick;
            }
            origs.push_back(std::move(cu.id));
        }
        json gr = json::object();
        gr["name"] = std::move(gu.name);
        gr["note"] = std::move(gu.note);
        gr["prompt"] = std::move(gu.prompt);
        gr["origs"] = std::move(origs);
        if (gu.hand) gr["hand"] = true;
        new_groups.push_back(std::move(gr));
    }
    groups = std::move(new_groups);
    if (threshold) board_threshold = *threshold;
    try {
        _persist();
    } catch (const ws::StateConflict&) {
        // Another copy of the application saved meanwhile: its board stands.
        _follow_state_file();
        json e = error_record(STALE_BOARD);
        e["stale"] = true;
        e["rev"] = board_rev;
        return e;
    }
    if (!rev_makers.empty() && rev_makers.back().first == board_rev && page.is_string())
        rev_makers.back().second = page.get<std::string>();
    json r = ok_record();
    r["rev"] = board_rev;
    return r;
}

json Backend::set_thumb_frame(const std::string& orig, const json& frame) {
    if (auto rec = meta.find(orig); rec != meta.end()) (*rec)["frame"] = frame_value(frame);
    return ok_record();
}

}  // namespace ostrel
