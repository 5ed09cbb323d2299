// The project registry "projects.json" and the start screen's operations:
// listing, creating, opening, renaming, deleting and duplicating projects.
#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/discovery.hpp"
#include "core/errors.hpp"
#include "core/fileio.hpp"
#include "core/media_probe.hpp"
#include "core/process.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/shell/platform.hpp"
#include "webgui/workspace/file_safety.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

namespace {

constexpr const char* MSG_NO_FOLDER = "文件夹不存在";
constexpr const char* MSG_NO_PROJECT = "项目不存在";
constexpr const char* MSG_FOLDER_GONE = "项目对应的文件夹已不存在或被移动";

// A missing member and one of the wrong type both read as empty text, so a damaged registry record
// is handled like an incomplete one instead of raising an exception.
std::string text_member(const json& rec, const char* key) {
    auto it = rec.find(key);
    return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A record whose id is missing or not a string matches no pid, not even an empty one.
bool has_id(const json& rec, const std::string& pid) {
    auto it = rec.find("id");
    return it != rec.end() && it->is_string() && it->get_ref<const std::string&>() == pid;
}

// A NUL ends a path for the system: "a\0b" would be taken for the folder "a".
bool is_folder(const std::string& path) {
    std::error_code ec;
    return !path.empty() && path.find('\0') == std::string::npos && fs::is_directory(path, ec);
}

bool is_present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A user-given name: trimmed; the fallback trimmed when that is empty; the
// fallback as it is when both are empty.
std::string chosen_name(const json& name, const std::string& fallback) {
    // A name that is not a string, such as the null from _project_for_folder, counts as empty and
    // gives way to the fallback.
    std::string n = name.is_string() ? ws::trim_space(name.get<std::string>()) : std::string();
    if (n.empty()) n = ws::trim_space(fallback);
    if (n.empty()) n = fallback;
    return n;
}

// Whether the record's source folder is `folder` (the same folder on disk,
// however its path is written).
bool on_folder(const json& rec, const fs::path& folder) {
    const std::string known = text_member(rec, "folder");
    std::error_code ec;
    // A record with an id that is not plain never matches, since open_project would refuse it. The
    // disk comparison fails through ec when either folder is gone, and that also means no match.
    return !known.empty() && ws::plain_component(text_member(rec, "id")) &&
           fs::equivalent(ws::expand_home(known), folder, ec) && !ec;
}

// What the start screen tells of a project's board: clips on the board,
// groups, and when the folder was last analysed. Nothing readable: zeros.
void add_board_summary(json& view, const fs::path& state_file) {
    size_t clips = 0, groups = 0;
    std::string analysed;
    if (auto text = core::read_file(state_file)) {
        if (auto state = ws::parse_state_text(*text)) {
            const json meta = state->value("meta", json::object());
            // A group counts even when it holds no clips, while a clip counts only if meta has a
            // record for it. Groups [a, b] and [c] with records for a and c give 2 groups and 2
            // clips.
            for (const auto& g : state->value("groups", json::array())) {
                ++groups;
                for (const auto& o : g.value("origs", json::array()))
                    if (meta.contains(o.get<std::string>())) ++clips;
            }
            analysed = state->value("last_analysis", std::string());
        }
    }
    view["clip_count"] = clips;
    view["group_count"] = groups;
    view["last_analysis"] = analysed;
}

}  // namespace

// The registry is read from disk at each call, so callers work on their own copy. Whoever changes
// it must pass the whole array to _save_projects, because that call replaces the file's entire
// content.
json Backend::_load_projects() {
    auto text = core::read_file(projects_json());
    if (!text) return json::array();
    return ws::parse_projects_text(*text);
}

void Backend::_save_projects(const json& records) {
    fs::create_directories(app_support);
    // The text is built before the file is touched, so a record that cannot be serialised leaves
    // the old registry in place.
    const std::string text = dump_file_json(records);
    core::write_file_atomic(projects_json(), text);
}

// Turns a registry record into what the page receives. The members erased here are worked out
// afresh from the disk at each call, so values a record happens to carry under those names never
// reach the page.
json Backend::_project_view(const json& record) {
    json view = record;
    for (const char* key : {"thumb", "exists", "has_state", "clip_count", "group_count", "last_analysis"})
        view.erase(key);
    const std::string id = text_member(record, "id");
    // The id becomes part of paths below. One that is not plain builds none, and the view then
    // reports no thumbnail and no saved state.
    const bool plain = ws::plain_component(id);
    view["thumb"] = plain && is_present(thumbs_dir() / (id + ".jpg"))
                        ? "projthumbs/" + id + ".jpg"
                        : std::string();
    view["exists"] = is_folder(text_member(record, "folder"));
    view["has_state"] = plain && is_present(proj_dir() / id / "state.json");
    add_board_summary(view, plain ? proj_dir() / id / "state.json" : fs::path());
    return view;
}

void Backend::_gen_project_thumb(const std::string& id, const fs::path& folder) {
    // A cover thumbnail is a nicety: every failure leaves the project without one.
    try {
        const auto clips = core::list_videos(folder);
        if (clips.empty()) return;
        fs::create_directories(thumbs_dir());
        const std::string ffmpeg = core::_find_ffmpeg();
        // Frames of up to four clips from across the folder, side by side, so
        // that projects on batches of one look still differ; each frame the
        // most typical of the clip's first ones (not a black first frame),
        // filled and cut to its place, at the size the project list shows it.
        // Only clips that can be read as one file (tool_input) count, and the
        // run has a time limit.
        std::vector<std::vector<std::string>> inputs;
        const size_t n = clips.size();
        std::vector<fs::path> chosen;
        for (size_t k = 0; k < 4 && k < n; ++k) {
            const fs::path& c = clips[k * n / std::min<size_t>(n, 4)];
            if (std::find(chosen.begin(), chosen.end(), c) != chosen.end()) continue;
            chosen.push_back(c);
            try {
                inputs.push_back(core::tool_input(c, &cancel_requested));
            } catch (const core::ClipError&) {
                // not a clip to show
            }
        }
        if (inputs.empty()) return;
        if (inputs.size() == 3) inputs.pop_back();
        const int w = inputs.size() == 1 ? 400 : 200;
        const int h = inputs.size() == 4 ? 112 : 224;
        std::vector<std::string> argv = {ffmpeg, "-y", "-hide_banner", "-loglevel", "error"};
        std::string graph, stack;
        for (size_t k = 0; k < inputs.size(); ++k) {
            argv.insert(argv.end(), {"-t", "4"});
            argv.insert(argv.end(), inputs[k].begin(), inputs[k].end());
            const std::string size = std::to_string(w) + ":" + std::to_string(h);
            graph += "[" + std::to_string(k) + ":v]thumbnail=24,scale=" + size +
                     ":force_original_aspect_ratio=increase:flags=lanczos,crop=" + size + ",setsar=1,format=yuv420p[t" +
                     std::to_string(k) + "];";
            stack += "[t" + std::to_string(k) + "]";
        }
        if (inputs.size() == 4) graph += stack + "xstack=inputs=4:layout=0_0|w0_0|0_h0|w0_h0[out]";
        else if (inputs.size() == 2) graph += stack + "hstack=inputs=2[out]";
        else graph += stack + "null[out]";
        const fs::path thumb = thumbs_dir() / (id + ".jpg");
        argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[out]", "-frames:v", "1", "-qscale:v", "3",
                                 thumb.string()});
        core::ProcessOptions opts;
        opts.cancel = &cancel_requested;
        opts.timeout = std::chrono::seconds(30);
        const auto r = core::run_process(argv, opts);
        std::error_code ec;
        if (r.timed_out || r.cancelled) fs::remove(thumb, ec);
    } catch (const std::exception&) {
    }
}

json Backend::list_projects() {
    json records = _load_projects();
    std::vector<json> sorted(records.begin(), records.end());
    // Newest first, comparing the stamps as text. Records without a stamp sort last, and the
    // stable sort keeps registry order among equal stamps.
    std::stable_sort(sorted.begin(), sorted.end(), [](const json& a, const json& b) {
        return text_member(a, "last_opened") > text_member(b, "last_opened");
    });
    json out = json::array();
    for (const auto& rec : sorted) out.push_back(_project_view(rec));
    return out;
}

// Adds a record even when another project already uses the folder; _project_for_folder is the way
// in that looks for an existing one first.
json Backend::create_project(const json& path, const json& name) {
    const std::string given = path.is_string() ? path.get<std::string>() : std::string();
    if (!is_folder(ws::expand_home(given))) return error_record(MSG_NO_FOLDER);

    json records = _load_projects();
    const std::string id = ws::new_project_id();
    const std::string now = local_minute_stamp();
    const std::string folder = ws::normal_folder_text(given);

    json rec = json::object();
    rec["id"] = id;
    // Without a usable name the project is called after the last part of its folder, so
    // ".../clips/trip" gives "trip".
    rec["name"] = chosen_name(name, fs::path(folder).filename().string());
    rec["folder"] = folder;
    rec["created"] = now;
    rec["last_opened"] = now;
    records.push_back(rec);
    _save_projects(records);

    // Runs after the save, so the project is registered whatever becomes of the cover, and before
    // the view, which checks whether the cover exists.
    _gen_project_thumb(id, folder);
    return _project_view(rec);
}

json Backend::_project_for_folder(const fs::path& folder) {
    if (!is_folder(folder.string())) return error_record(MSG_NO_FOLDER + std::string("：") + folder.string());
    const json records = _load_projects();
    const json* best = nullptr;
    for (const auto& rec : records) {
        if (!on_folder(rec, folder)) continue;
        // Ties (stamps are to the minute) go to the later record.
        if (best == nullptr || text_member(rec, "last_opened") >= text_member(*best, "last_opened")) best = &rec;
    }
    if (best != nullptr) return _project_view(*best);
    // The library folder of a project (handed over by a desktop that takes
    // this application for its folder viewer) is that project's, not a new
    // project of its own.
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(folder, ec);
    for (const auto& rec : records) {
        if (ec || !on_folder(rec, real.parent_path())) continue;
        const std::string lib = _safe_name(text_member(rec, "name"));
        if (real.filename() != (lib.empty() ? std::string("已分组") : lib)) continue;
        if (best == nullptr || text_member(rec, "last_opened") >= text_member(*best, "last_opened")) best = &rec;
    }
    if (best != nullptr) return _project_view(*best);
    return create_project(folder.string(), nullptr);
}

// Keeps the newest-first order of list_projects. A path that is not a folder gives an empty list,
// not an error record.
json Backend::folder_projects(const json& path) {
    json out = json::array();
    const std::string given = path.is_string() ? path.get<std::string>() : std::string();
    const fs::path folder = ws::expand_home(given);
    if (!is_folder(folder.string())) return out;
    // The views can be tested like records because _project_view leaves id and folder as they
    // were.
    for (const auto& view : list_projects())
        if (on_folder(view, folder)) out.push_back(view);
    return out;
}

void Backend::_remember_last(const std::string& pid, bool board) {
    // Only a convenience for the next start: a failure to write it is not
    // the user's concern.
    try {
        fs::create_directories(app_support);
        core::write_file_atomic(last_project_file(), dump_file_json(json{{"id", pid}, {"board", board}}));
    } catch (const std::exception&) {
    }
}

json Backend::last_project() {
    const auto text = core::read_file(last_project_file());
    if (!text) return nullptr;
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // ends at the next check.
    const json last = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!last.is_object()) return nullptr;
    const std::string pid = text_member(last, "id");
    // The remembered id is looked up in the registry again, so a project deleted since then gives
    // null.
    for (const auto& rec : _load_projects())
        if (has_id(rec, pid)) return json{{"project", _project_view(rec)}, {"board", truthy(last.value("board", json(false)))}};
    return nullptr;
}

json Backend::leave_board() {
    // The project stays open; only the note for the next start changes. The last part of proj is
    // the id, because open_project builds the path that way.
    if (proj) _remember_last(proj->filename().string(), false);
    return ok_record();
}

json Backend::open_project(const std::string& pid) {
    json records = _load_projects();
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const json& r) { return has_id(r, pid); });
    if (it == records.end() || !ws::plain_component(pid)) return error_record(MSG_NO_PROJECT);
    const std::string folder = text_member(*it, "folder");
    if (!is_folder(folder)) return error_record(MSG_FOLDER_GONE);

    (*it)["last_opened"] = local_minute_stamp();
    _save_projects(records);

    // The folders first: should they fail, the open project stays as it was.
    const fs::path new_proj = proj_dir() / pid;
    fs::create_directories(new_proj / "sprites");
    fs::create_directories(new_proj / "fp");

    if (proj != new_proj) _new_revision();
    _forget_previews();
    proj_name = text_member(*it, "name");
    source = fs::path(folder);
    proj = new_proj;
    sprites = new_proj / "sprites";
    fpdir = new_proj / "fp";
    _link("videos", *source);
    _link("sprites", *sprites);

    _forget_board();
    auto state = _load_state();
    lib_name = _resolve_lib_name();
    // An export or a move to the trash cut short last time is finished or
    // undone before anything else looks at the files.
    const std::string recovered = _recover_pending();
    if (!recovered.empty() && !state) state = _load_state();

    size_t count = 0;
    try {
        count = _source_videos().size();
    } catch (const std::exception&) {
    }

    json result = json::object();
    result["name"] = proj_name;
    result["path"] = folder;
    result["lib"] = lib_name;
    result["count"] = count;
    result["last_scan"] = last_scan;
    result["last_analysis"] = last_analysis;
    // The export dialog offers the way of the last export again.
    if (!export_mode.empty()) result["export_mode"] = export_mode;
    if (state) result["payload"] = _payload();
    else result["empty"] = true;
    result["rev"] = board_rev;
    if (!recovered.empty()) result["recovered"] = recovered;
    if (!refused.empty()) result["refused"] = refused;
    _publish_media();
    _remember_last(pid, true);
    return result;
}

json Backend::rename_project(const std::string& pid, const json& name) {
    json records = _load_projects();
    for (auto& rec : records)
        if (has_id(rec, pid)) rec["name"] = chosen_name(name, text_member(rec, "name"));
    _save_projects(records);
    return ok_record();
}

// Removes the registry record, the cover and the project's own folder; the source folder with the
// user's clips is not touched.
json Backend::delete_project(const std::string& pid) {
    json records = _load_projects();
    json kept = json::array();
    bool found = false;
    for (auto& rec : records) {
        if (has_id(rec, pid)) found = true;
        else kept.push_back(std::move(rec));
    }
    // The registry is saved before any file goes, so a removal that fails midway leaves unlisted
    // files rather than a listed project with half its data.
    _save_projects(kept);
    // Paths are built from the id only when it names one plain entry, so a
    // stray id in the registry can never reach beyond the project's own files.
    if (found && ws::plain_component(pid)) {
        // The open project is closed first: nothing may be saved into or
        // served from a folder that is going away.
        if (proj && *proj == proj_dir() / pid) _close_project();
        std::error_code ec;
        fs::remove(thumbs_dir() / (pid + ".jpg"), ec);
        core::remove_tree(proj_dir() / pid);
    }
    return ok_record();
}

void Backend::_close_project() {
    _new_revision();
    _forget_previews();
    state_seen = {};
    proj.reset();
    source.reset();
    sprites.reset();
    fpdir.reset();
    proj_name.clear();
    lib_name = "已分组";
    _forget_board();
    _publish_media();
    // The page's links into the project's folders go too.
    for (const char* link : {"videos", "sprites"}) {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(work / link, ec))) fs::remove(work / link, ec);
    }
}

json Backend::duplicate_project(const std::string& pid) {
    json records = _load_projects();
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const json& r) { return has_id(r, pid); });
    if (it == records.end()) return error_record(MSG_NO_PROJECT);

    json copy = *it;
    const std::string id = ws::new_project_id();
    const std::string now = local_minute_stamp();
    copy["id"] = id;
    copy["name"] = text_member(*it, "name") + " 副本";
    copy["created"] = now;
    copy["last_opened"] = now;
    records.push_back(copy);
    _save_projects(records);

    if (ws::plain_component(pid)) {
        const fs::path old_proj = proj_dir() / pid;
        std::error_code ec;
        if (fs::is_directory(old_proj, ec)) {
            fs::copy(old_proj, proj_dir() / id,
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            // An unfinished export or move to the trash belongs to the
            // project it ran in: only that one finishes or undoes it.
            for (const char* pending : {ws::EXPORT_INTENT, ws::EXPORT_LOG, ws::EXPORT_BEFORE, ws::TRASH_INTENT})
                fs::remove(proj_dir() / id / pending, ec);
        }
        const fs::path old_thumb = thumbs_dir() / (pid + ".jpg");
        if (fs::is_regular_file(old_thumb, ec)) {
            const fs::path new_thumb = thumbs_dir() / (id + ".jpg");
            fs::copy_file(old_thumb, new_thumb, fs::copy_options::overwrite_existing);
            fs::last_write_time(new_thumb, fs::last_write_time(old_thumb));
        }
    }
    return _project_view(copy);
}

json Backend::reveal_folder(const std::string& pid) {
    const json records = _load_projects();
    for (const auto& rec : records) {
        if (!has_id(rec, pid)) continue;
        const std::string folder = text_member(rec, "folder");
        // An unknown pid or a vanished folder is passed over and still returns ok; the one error
        // reported is a file manager that could not show an existing folder.
        if (is_folder(folder) && !platform::show_folder(folder))
            return error_record(platform::file_manager_missing(folder));
        break;
    }
    return ok_record();
}

}  // namespace ostrel
