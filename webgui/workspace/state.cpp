// The open project's state file "state.json", the places of its clips, the
// library folder's name and the file-name rule shared with the export.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <stdexcept>
#include <system_error>

#include "core/fileio.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/file_safety.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

namespace {

constexpr const char* DEFAULT_LIB_NAME = "已分组";
constexpr size_t SAFE_NAME_MAX_CHARS = 60;

const fs::path& need_source(const std::optional<fs::path>& source) {
    if (!source) throw std::runtime_error("没有打开项目");
    return *source;
}

// Path components as the text names them: empty and "." components dropped,
// nothing resolved.
std::vector<std::string> text_components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        const std::string s = part.string();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

std::string stamp(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

Backend::FileStamp stamp_of(const fs::path& file) {
    Backend::FileStamp s;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = static_cast<std::uint64_t>(st.st_dev);
    s.ino = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

// Held while the state file is compared and written, so that two copies of
// the application never both find it unchanged and both write it.
class StateLock {
public:
    explicit StateLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~StateLock() {
        if (fd_ >= 0) ::close(fd_);  // lets go of the lock
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int fd_;
};

constexpr const char* STATE_LOCK = ".state.lock";

}  // namespace

fs::path Backend::_state_path() const {
    if (!proj) throw std::runtime_error("没有打开项目");
    return *proj / "state.json";
}

std::optional<json> Backend::_load_state() {
    refused = json::array();
    const fs::path path = _state_path();
    // The file as it was read: read again should it be replaced meanwhile.
    std::optional<std::string> text;
    for (int tries = 0; tries < 5; ++tries) {
        const FileStamp before = stamp_of(path);
        text = before.exists ? core::read_file(path) : std::nullopt;
        state_seen = stamp_of(path);
        if (state_seen == before) break;
    }
    if (!state_seen.exists) return std::nullopt;
    if (!text) return std::nullopt;
    auto state = ws::parse_state_text(*text);
    if (!state) return std::nullopt;
    auto member = [&](const char* key, json fallback) {
        auto it = state->find(key);
        return it != state->end() ? *it : fallback;
    };
    meta = member("meta", json::object());
    _refuse_records_outside();
    groups = member("groups", json::array());
    last_scan = member("last_scan", "").get<std::string>();
    last_analysis = member("last_analysis", "").get<std::string>();
    const json t = member("threshold", nullptr);
    board_threshold = t.is_number() ? std::optional<double>(t.get<double>()) : std::nullopt;
    export_mode = member("export_mode", "").get<std::string>();
    trash_records = member("trashed", json::object());
    if (!trash_records.is_object()) trash_records = json::object();
    return state;
}

std::string Backend::_state_text() {
    // The board and the records are lent to the state for writing, not
    // copied (tens of thousands of records), and given back however the
    // writing ends.
    json state = object_with_room(8);
    state["groups"] = std::move(groups);
    state["meta"] = std::move(meta);
    struct GiveBack {
        json& state;
        Backend& b;
        ~GiveBack() {
            b.groups = std::move(state["groups"]);
            b.meta = std::move(state["meta"]);
        }
    } give_back{state, *this};
    state["last_scan"] = last_scan;
    state["lib"] = lib_name;
    // Added after the original four members; readers that do not know it skip it.
    if (!last_analysis.empty()) state["last_analysis"] = last_analysis;
    // The board's threshold and the way of the last export, once known.
    if (board_threshold) state["threshold"] = *board_threshold;
    if (!export_mode.empty()) state["export_mode"] = export_mode;
    // Records of clips moved to the trash, for when they are restored.
    if (!trash_records.empty()) state["trashed"] = trash_records;
    return dump_file_json(state);
}

void Backend::_write_state(const std::string& text, bool board_changed) {
    const fs::path path = _state_path();
    {
        StateLock lock(*proj / STATE_LOCK);
        if (stamp_of(path) != state_seen) throw ws::StateConflict();
        try {
            core::write_file_atomic(path, text);
        } catch (const std::system_error& e) {
            throw ws::FileFailure("无法保存项目状态：" + ws::reason_text(e.code()), e.code());
        }
        state_seen = stamp_of(path);
    }
    if (board_changed) _new_revision();
    _publish_media();
}

void Backend::_note_state_file() {
    if (proj) state_seen = stamp_of(_state_path());
}

void Backend::_forget_board() {
    meta = json::object();
    groups = json::array();
    fp.clear();
    last_scan.clear();
    last_analysis.clear();
    board_threshold.reset();
    export_mode.clear();
    trash_records = json::object();
}

void Backend::_follow_state_file() {
    if (!proj || stamp_of(_state_path()) == state_seen) return;
    // Another copy of the application wrote the project: its board and
    // records replace the ones held here.
    _forget_board();
    _load_state();
    _new_revision();
    _publish_media();
}

void Backend::_persist(bool board_changed) {
    if (!proj) return;
    // Serialised first, so a value that cannot be written leaves the file as it was.
    _write_state(_state_text(), board_changed);
}

std::string Backend::_resolve_lib_name() const {
    std::string name = _safe_name(proj_name);
    return name.empty() ? DEFAULT_LIB_NAME : name;
}

fs::path Backend::_lib_dir() const {
    return need_source(source) / (lib_name.empty() ? std::string(DEFAULT_LIB_NAME) : lib_name);
}

fs::path Backend::_path(const std::string& orig) const {
    const json& rec = meta.at(orig);
    auto rel = rec.find("rel");
    if (rel != rec.end() && rel->is_string()) return need_source(source) / rel->get<std::string>();
    return need_source(source) / orig;
}

fs::path Backend::_orig_path(const std::string& orig) const { return need_source(source) / orig; }

// A record whose file would lie outside the source folder (a name or
// "rel" that leaves it, a library folder that is a link to elsewhere) is
// not taken: no operation may then probe, move or trash that file.
void Backend::_refuse_records_outside() {
    refused = json::array();
    std::map<fs::path, bool> folder_inside;  // exported clips share a few folders
    std::vector<std::string> out;
    for (auto it = meta.begin(); it != meta.end(); ++it) {
        const std::string& orig = it.key();
        const auto rel = it->find("rel");
        const std::string place = rel != it->end() && rel->is_string() ? rel->get<std::string>() : orig;
        bool ok = ws::plain_component(orig) && ws::plain_relative(place);
        if (ok && place != orig) {
            const fs::path file = *source / place;
            auto [at, fresh] = folder_inside.try_emplace(file.parent_path(), false);
            if (fresh) at->second = _inside_source(file);
            ok = at->second;
        }
        if (!ok) out.push_back(orig);
    }
    for (const auto& orig : out) {
        meta.erase(orig);
        refused.push_back(json{{"name", orig}, {"error", "记录指向源文件夹之外，已忽略"}});
    }
}

bool Backend::_inside_source(const fs::path& place) const {
    if (!source || !_under_source(place)) return false;
    if (!ws::plain_relative(place.lexically_relative(*source).generic_string())) return false;
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(*source, ec);
    if (ec) return false;
    const fs::path folder = fs::weakly_canonical(place.parent_path(), ec);
    if (ec) return false;
    auto a = folder.begin();
    for (auto b = root.begin(); b != root.end(); ++b, ++a) {
        if (b->empty()) continue;
        if (a == folder.end() || *a != *b) return false;
    }
    return true;
}

bool Backend::_under_source(const fs::path& p) const {
    if (!source) return false;
    const auto base = text_components(*source);
    const auto full = text_components(p);
    if (source->is_absolute() != p.is_absolute() || full.size() < base.size()) return false;
    for (size_t i = 0; i < base.size(); ++i)
        if (base[i] != full[i]) return false;
    return true;
}

std::string _safe_name(const std::optional<std::string>& text) {
    std::string s = ws::trim_space(text.value_or(""));
    std::string kept;
    kept.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Control characters (line breaks, tabs, NUL ...) make names no one
        // can type and that file managers show broken: they go.
        if (c < 0x20 || c == 0x7F) continue;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            ++i;  // U+0080 to U+009F
            continue;
        }
        switch (c) {
            // The nine characters.
            case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
                break;
            default:
                kept += static_cast<char>(c);
        }
    }
    const size_t first = kept.find_first_not_of(". ");
    if (first == std::string::npos) return "";
    const size_t last = kept.find_last_not_of(". ");
    return ws::first_chars(std::string_view(kept).substr(first, last - first + 1), SAFE_NAME_MAX_CHARS);
}

std::string local_minute_stamp() { return stamp("%Y-%m-%d %H:%M"); }

std::string local_second_stamp() { return stamp("%Y-%m-%d %H:%M:%S"); }

}  // namespace ostrel
