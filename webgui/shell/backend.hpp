#pragma once
// The single application object. Its public operations (lower-case names)
// are the page's whole interface; the table in operations.cpp maps each
// page operation's name to one of them and takes the lock it runs under.
// Fields and locks are declared here once; the operations are defined in the
// files of the subsystem they belong to:
//   webgui/workspace/  projects, state, ingest, analysis, board, export, files
//   webgui/shell/      start-up, links, folder picker, full screen, progress
//   webgui/account/    settings, device identity, token store, sign-in
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/batch_adapt.hpp"
#include "core/clip_facts.hpp"
#include "core/detail_check.hpp"
#include "core/file_actions.hpp"
#include "core/fingerprint.hpp"
#include "core/grouping.hpp"
#include "core/similarity.hpp"
#include "core/work_clock.hpp"
#include "webgui/shell/json.hpp"

namespace ostrel {

namespace fs = std::filesystem;
using core::Fingerprint;

class Window;
class Keychain;
class MediaServer;
namespace media {
struct MediaIndex;
}

// The place and name of everything the constructor needs; tests point these
// at temporary folders.
struct BackendOptions {
    fs::path app_support;  // empty: platform::app_support_dir()
    fs::path web_dir;      // empty: WEB_DIR (resource folder / "web")
    fs::path temp_dir;     // empty: the system's temporary folder
    int jobs = 0;          // fingerprinting workers, 0: number of cores
    // Folders of settings for every user of the computer, most important
    // first; empty: platform::system_config_dirs().
    std::vector<fs::path> system_config_dirs;
};

// A board clip as an export places it, for the list of what went where.
struct PlacedClip {
    std::string orig;
    size_t group = 0;       // its BoardGroup's position on the board
    std::string file;       // its file name in the library
    std::string folder;     // the group folder holding that file
    std::string tag, prompt;
    bool pick = false;
};

// _plan_export's result.
struct ExportPlan {
    fs::path output;
    std::vector<core::FileAction> actions;
    std::vector<std::pair<fs::path, std::string>> note_writes;
    std::vector<std::pair<std::string, fs::path>> relink;
    std::vector<std::string> folders;  // each BoardGroup's folder name, in board order
    std::vector<PlacedClip> placed;    // clips written now or already in the library, in board order
};

// One clip read for the project in one pass (one ffmpeg run): what its
// record is made of.
struct ClipIntake {
    Fingerprint fingerprint;
    int frames = 0;                  // frames sampled: the clip's seconds
    std::pair<int, double> sheet{1, 0.56};  // its sprite sheet's cols and aspect
    bool sheet_made = false;         // `sheet` holds them (else they are looked up when recorded)
    core::ClipFacts facts;
    std::optional<std::string> hash;  // content hash
    std::optional<core::ClipPoints> points;  // its local detail, for the geometric check
    core::ClipSketch sketch;                 // tells its copies (other codecs, sizes, turns) apart
    std::optional<core::ClipQuality> quality;  // its technical quality, from the same frames
};

class Backend {
public:
    explicit Backend(BackendOptions opts = {});
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // ---- fields (constructor order) ----
    fs::path work;                      // the work folder
    Window* window = nullptr;           // the window showing the page, if any
    int port = 0;                       // media server port
    bool _fs = false;                   // full screen set by this backend
    std::optional<fs::path> proj;       // open project's folder
    std::optional<fs::path> source;     // open project's source folder
    std::optional<fs::path> sprites;    // open project's sprite-sheet folder
    std::optional<fs::path> fpdir;      // open project's fingerprint folder
    std::string proj_name;              // open project's name
    std::string lib_name = "已分组";     // library folder name
    json meta = json::object();         // orig -> ClipMeta, in record order
    json groups = json::array();        // GroupRecord list in board order
    // Records of clips moved to the trash (orig -> record and where on the
    // board it was), so that a clip restored from the trash gets them back.
    json trash_records = json::object();
    std::map<std::string, Fingerprint> fp;  // fingerprints held in memory
    std::string last_scan;              // "YYYY-MM-DD HH:MM" or ""
    std::string last_analysis;          // time of the last full analysis, same form, or ""
    // The threshold the board was grouped at (analysis, re-grouping, or a
    // board the page saved back, an undo say); nothing while it is unknown.
    std::optional<double> board_threshold;
    // How the last export put the clips into the library ("copy", "move"),
    // "" before the first: the export dialog offers it again.
    std::string export_mode;
    // Records the last reading of the state file refused because they led
    // outside the source folder: [{"name", "error"}], told at the opening.
    json refused = json::array();

    // Revisions of the board: every write of the state file and every
    // opening of another project makes a new one. A page saves on the
    // revision it last loaded; a save on an older revision is refused
    // (another page changed the board meanwhile), unless every revision
    // since was made by that same page's own saves. Kept in memory only.
    std::uint64_t board_rev = 1;
    std::deque<std::pair<std::uint64_t, std::string>> rev_makers;  // recent revisions and the page that saved each

    // The state file as this process last read or wrote it, so that a write
    // by another copy of the application on the same data folder (a second
    // `ostrel --browser` beside the window) is noticed: such a copy's board
    // is read again as a new revision that no page made, and a write over
    // it is refused.
    struct FileStamp {
        bool exists = false;
        std::uint64_t dev = 0, ino = 0, size = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const FileStamp&) const = default;
    };
    FileStamp state_seen;
    // Called as each backend operation starts: reads the board and the
    // records again when another process has written the state file since.
    void _follow_state_file();

    // Application data folder and the places inside it.
    fs::path app_support;
    fs::path projects_json() const { return app_support / "projects.json"; }
    fs::path thumbs_dir() const { return app_support / "thumbs"; }
    fs::path proj_dir() const { return app_support / "proj"; }
    fs::path auth_config() const { return app_support / "auth.json"; }
    fs::path auth_token_file() const { return app_support / "auth_tokens.json"; }
    fs::path device_id_file() const { return app_support / "device_id"; }
    fs::path last_project_file() const { return app_support / "last_project.json"; }
    // The account settings for every user of the computer: the first
    // "ostrel/auth.json" found in the system's settings folders, if any.
    std::vector<fs::path> system_config_dirs;
    std::optional<fs::path> system_auth_config() const;

    fs::path web_dir;   // page assets copied into the work folder
    fs::path temp_dir;  // system temporary area
    int jobs = 0;

    // Locks (taken by the operation table, never by the operations).
    std::mutex backend_lock;
    std::mutex account_lock;
    std::mutex fullscreen_lock;

    // Set by `cancel`; checked by analyze/scan/export between clips and by
    // the ffmpeg runs under way. The page operation table sets it afresh as
    // each operation gets its lock: true when `cancel` was called while the
    // operation waited (cancel_count changed).
    std::atomic<bool> cancel_requested{false};
    std::atomic<unsigned> cancel_count{0};
    // Set when the application closes: operations still waiting do not start.
    std::atomic<bool> closing{false};

    // Receives progress events {"phase","i","n","name"}; set by the bridge.
    std::function<void(const json&)> event_sink;

    // ---- shell ----
    // Listens on loopback and serves the work folder and the bridge.
    void serve(const std::string& host = "127.0.0.1", int port_wanted = 0);
    // `serve` in two steps: from `listen` the port is known and connections
    // wait; from `start_serving` they are answered. The window is set in
    // between, so no page call ever runs without it.
    void listen(const std::string& host = "127.0.0.1", int port_wanted = 0);
    void start_serving();
    // The page's address, token included (after `listen`).
    std::string page_url() const;
    // Writes the owner-only page in the work folder that forwards a browser
    // to the page's address, so the address never goes on a command line;
    // the server never serves it. Returns its path.
    fs::path write_launcher() const;
    json pick_folder();
    json set_fullscreen(const json& on);
    json cancel();
    // With a clock, the event also carries the share of the whole run done
    // ("done", 0 to 1) and the seconds left ("left", null until known).
    void _progress(const std::string& phase, int i, int n, const std::string& name,
                   const core::WorkClock* clock = nullptr);
    void _link(const std::string& name, const fs::path& target);
    const std::string& token() const { return token_; }
    // What the open project lets the page load (its clips' places, its sheet
    // folder, the thumbnails), made afresh by _publish_media whenever that
    // changes: at every opening and closing and every write of the state
    // file. The media server reads it from its own threads.
    std::shared_ptr<const media::MediaIndex> media_index() const;
    void _publish_media();

    // ---- folders handed to the application (command line, second start) ----
    // Queues a folder whose project the page should show and tells the page;
    // any thread, takes no backend lock.
    void request_open(const fs::path& folder);
    // Page operation: the project of the folders queued since the last call
    // (each found or created, the last one given), or null when none waits.
    json requested_project();
    // The project whose source folder `folder` is (the most recently opened
    // of several), created when there is none: a `ProjectView` or an error record.
    json _project_for_folder(const fs::path& folder);

    // ---- projects (registry) ----
    json list_projects();
    json create_project(const json& path, const json& name);
    json open_project(const std::string& pid);
    json rename_project(const std::string& pid, const json& name);
    json delete_project(const std::string& pid);
    json duplicate_project(const std::string& pid);
    json reveal_folder(const std::string& pid);
    // The projects whose source folder `path` is (the same folder, however
    // written), most recently opened first: what the start screen asks
    // before it makes another project on a folder.
    json folder_projects(const json& path);
    // The project opened last and whether the page was on its board when it
    // was left: {"project": ProjectView, "board": bool}, or null when there
    // is none (never opened, or deleted since).
    json last_project();
    // The page went back from the board to the project list.
    json leave_board();
    void _remember_last(const std::string& pid, bool board);
    void _close_project();
    json _load_projects();
    void _save_projects(const json& records);
    json _project_view(const json& record);
    void _gen_project_thumb(const std::string& id, const fs::path& folder);

    // ---- state file and clip records ----
    fs::path _state_path() const;
    std::optional<json> _load_state();
    // Lets go of the board and the records held for the open project (before
    // they are read again, or when it closes).
    void _forget_board();
    // Drops from `meta` the records that lead outside the source folder,
    // listing them in `refused`.
    void _refuse_records_outside();
    // Writes the state file. `board_changed` false: only what the records
    // cache changed (content hashes, facts read from the files), which no
    // save of a page touches, so it makes no new revision of the board.
    void _persist(bool board_changed = true);
    // The text _persist writes, and writing such a text (a FileFailure with
    // a message for the user when that fails).
    std::string _state_text();
    // Throws ws::StateConflict, writing nothing, when another process has
    // written the file since this one read or wrote it.
    void _write_state(const std::string& text, bool board_changed = true);
    // Takes the state file as it is now for the one this process knows
    // (after removing it, say).
    void _note_state_file();
    // Finishes or undoes an export or a move to the trash that was cut
    // short (a crash, a power cut), from what it wrote down in the project
    // folder: the notice for the user, "" when nothing was unfinished.
    std::string _recover_pending();
    // A new revision that no page made (another project opened, say).
    void _new_revision(const std::string& page = "");
    std::string _resolve_lib_name() const;
    fs::path _lib_dir() const;
    fs::path _path(const std::string& orig) const;
    fs::path _orig_path(const std::string& orig) const;
    bool _under_source(const fs::path& p) const;
    // Whether `place` really lies inside the source folder: below it by its
    // text, and its folder, links resolved, inside the folder's own place.
    // (`place` itself may be a link: a clip kept elsewhere is known by its
    // link in the source folder.)
    bool _inside_source(const fs::path& place) const;

    // ---- ingestion and caches ----
    std::vector<fs::path> _source_videos() const;
    static std::string _sig(const fs::path& video);
    std::string _ingest(const fs::path& video, bool committed, bool is_new);
    // _ingest with the fingerprint already computed (analysis and scanning
    // fingerprint on the engine's worker pool, then record each clip in order).
    std::string _ingest_with(const fs::path& video, const Fingerprint& fingerprint,
                             int frame_count, bool committed, bool is_new);
    std::string _ingest_with(const fs::path& video, const ClipIntake& intake, bool committed, bool is_new);
    // `duration`: the clip's length from its header (0: unknown), which
    // spreads the sheet's frames over the clip.
    std::pair<int, double> _make_sprite(const std::string& sig, const fs::path& video, int seconds,
                                        double duration = 0);
    // Reads a clip for its record (its header's `facts` already read, see
    // core::read_clip_facts_here): one ffmpeg run
    // that samples the frames for the fingerprint and makes the sprite sheet
    // (when there is none yet) from the same decode, then its content hash.
    // `threads`: ffmpeg's decoding threads (0: its choice). Fails as
    // compute_fingerprint does; writes nothing else for a clip that fails.
    ClipIntake _take_in(const fs::path& video, const core::ClipFacts& facts, int threads = 0);
    std::optional<Fingerprint> _get_fp(const std::string& orig);
    // The same, with the clip's record already found (null: none).
    std::optional<Fingerprint> _get_fp(const std::string& orig, const json* rec);

    // ---- analysis, re-grouping, scanning ----
    json analyze();
    // `keep_hand`: the groups the user arranged by hand (marked "hand")
    // stay as they are and only the other clips are grouped again.
    json recluster(double threshold, bool keep_hand = false);
    // What recluster would make of the board at `threshold`, both ways,
    // without changing anything: {"clips": how many it arranges, "all" and
    // "keep": {"groups": [[orig...]...], "names", "dropped", "kept"},
    // "threshold", "suggested", "merges"}.
    json regroup_preview(double threshold);
    // The merge values and suggested threshold of the board's clips as they
    // would be re-grouped now, from the cached fingerprints, and how many
    // clips that is (0: all are exported); changes nothing. Lets the page
    // draw its threshold plot for a board opened again.
    json threshold_merges();
    json scan(double threshold);
    std::optional<core::SimMatrix> _sim(const std::vector<std::string>& origs);
    // The clips as the engine compares them (fitted by _board_fit), or
    // nothing when one has no fingerprint or record, or fewer than two are
    // given.
    std::optional<std::vector<core::VideoInfo>> _infos(const std::vector<std::string>& origs);
    // The same with the cached fingerprints as they are; clips without one
    // are left out when `skip_missing`, else they give nothing.
    std::optional<std::vector<core::VideoInfo>> _cached_infos(const std::vector<std::string>& origs,
                                                              bool skip_missing = false,
                                                              std::vector<std::string>* kept = nullptr);
    // The board's fit: the descriptor's last step solved for the clips that
    // re-grouping arranges, leaving out clips a scan added (so scanned clips
    // are measured by the board and do not change its numbers). Every
    // similarity the page sees goes through it. Kept under its key.
    const core::BatchFit& _board_fit();
    std::vector<std::string> _fit_set() const;
    // The points of local detail of `origs[k]`, read from its cache file (or
    // the clips just read) on any thread.
    std::function<std::optional<core::ClipPoints>(size_t)> _points_reader(const std::vector<std::string>& origs) const;
    // Copies of one take among the clips re-grouping arranges (another
    // codec, size, bit rate or turn of the same pictures, found from the
    // sketches kept beside the fingerprints): each copy's original, the
    // first of its set in record order. The board is fitted and checked
    // without the copies, and a copy is measured as its original is, 1 with
    // it, so copies stay with their take and change nothing else. Kept
    // under its key.
    const std::unordered_map<std::string, std::string>& _copies() const;
    mutable std::optional<std::pair<std::string, std::unordered_map<std::string, std::string>>> copies_memo;
    // `origs` without the copies whose originals they hold (each clip's
    // place in that list in `place`, copies at their original's).
    std::vector<std::string> _originals_of(const std::vector<std::string>& origs, std::vector<size_t>* place = nullptr) const;
    std::string _clips_key(const std::vector<std::string>& origs) const;
    std::optional<std::pair<std::string, core::BatchFit>> fit_memo;
    std::optional<core::SimTriangle> _sim_triangle(const std::vector<std::string>& origs);
    // The geometric check of local detail over every clip re-grouping
    // arranges (the board's own and those a scan added since), fitted by
    // _board_fit and drawing its line at the fit's cut: what turns the
    // measured similarities into the ones every view shows. Kept under its key.
    struct DetailMemo {
        std::string key;
        std::vector<std::string> origs;                 // the clips checked, in record order
        std::unordered_map<std::string, size_t> place;  // their places in origs
        std::unique_ptr<core::DetailCheck> check;
    };
    // `origs` and `fitted`, when given: clips the caller has already read
    // and fitted, taken over (moved) when they are the ones to check.
    DetailMemo& _detail_check(const std::vector<std::string>* origs = nullptr,
                              std::vector<core::VideoInfo>* fitted = nullptr);
    // The points of the clips an analysis or scan has just read, by content
    // signature, so that its grouping need not read them back; let go when
    // the operation ends (the check holds only a weak reference). At most
    // FRESH_POINTS_MAX clips (about 50 MB): a larger batch reads the rest
    // back, so that its memory goes to the similarity table.
    static constexpr size_t FRESH_POINTS_MAX = 4096;
    std::shared_ptr<std::unordered_map<std::string, core::ClipPoints>> fresh_points;
    std::optional<DetailMemo> detail_memo;
    // The places of `origs` in the check; nothing for a clip outside it.
    static std::vector<std::optional<size_t>> _check_places(const DetailMemo& d, const std::vector<std::string>& origs);
    // The merge history of these clips: kept in memory and in the project
    // folder, computed afresh when the clips, their fingerprints' identity
    // or the descriptor changed, or when `fresh` asks for it. Nothing when
    // the clips cannot be compared. With it, the cut its pairs were checked
    // for detail at when the whole batch suggested it, which bounds the
    // threshold to suggest.
    struct CheckedHistory {
        core::MergeHistory history;
        std::optional<double> cut;
    };
    std::optional<CheckedHistory> _merge_history(const std::vector<std::string>& origs, bool fresh = false);
    std::string _history_key(const std::vector<std::string>& origs) const;
    bool _fingerprints_present(const std::vector<std::string>& origs) const;
    // The last merge history computed or read, under its key.
    std::optional<std::pair<std::string, CheckedHistory>> history_memo;
    std::vector<std::string> _uncommitted() const;
    std::optional<size_t> _best_group(const std::string& orig, const json& groups_list,
                                      double threshold);
    // Puts clips new to the board into `groups` as a scan does: each in
    // the group _best_group picks given those placed before it, or alone.
    void _place_new(const std::vector<std::string>& added, double threshold);
    json _idx_groups_to_state(const core::Partition& idx_groups,
                              const std::vector<std::string>& origs) const;
    void _touch_scan_time();
    std::optional<std::string> _tool_error() const;

    // ---- board ----
    json current_payload();
    // `rev` (optional, null for none): the revision the page's board was
    // loaded at; `page`: the page's own id, so that its saves in a row are
    // not taken for another page's.
    // `extra` (optional): {"threshold": number, or null while unknown};
    // a member left out leaves that value as it was.
    json save_state(const json& groups_arg, const json& rev = nullptr, const json& page = nullptr,
                    const json& extra = nullptr);
    // The error record of a save on revision `rev` by `page`, when another
    // page changed the board since; nothing when the save may go ahead.
    std::optional<json> _stale_save(const json& rev, const json& page) const;
    json set_thumb_frame(const std::string& orig, const json& frame);
    // Not const: the takes' ratings compare near copies by their similarity.
    json _payload();
    std::string _video_url(const std::string& orig, const json& clip_meta) const;

    // ---- export ----
    // `only_picks`: in each group that has picked clips, only those are exported.
    json apply(const json& groups_arg, const std::string& mode = "copy", bool only_picks = false);
    json apply_full(const json& groups_arg, const std::string& mode = "copy", bool only_picks = false);
    json _do_export(const json& groups_arg, bool only_new, const std::string& mode,
                    const std::map<std::string, fs::path>& source_override = {}, bool only_picks = false);
    // `library_only`: only what lies in the library now (the texts of an
    // incremental export without the clips not yet exported), for setting
    // the list and the prompt sheets right after the library changed.
    ExportPlan _plan_export(const json& groups_arg, bool only_new,
                            const std::map<std::string, fs::path>& source_override,
                            bool fresh_output = false, bool library_only = false);

    // ---- clip files ----
    json open_output();
    json reveal(const std::string& orig);
    json delete_files(const json& origs);
    json media_info(const std::string& orig);

    // ---- preview copies (preview.cpp) ----
    // The address of a copy of the clip that any player plays (H.264, at
    // most 960 pixels a side), made with ffmpeg the first time: {"url"}, or
    // an error record saying why there is none. Takes the backend lock only
    // to look the clip up; copies are made one at a time.
    json preview_clip(const std::string& orig);
    // The file of a preview made for the open project, by its file name;
    // nothing for any other name. Any thread (the media server asks).
    std::optional<fs::path> preview_file(const std::string& name) const;
    void _forget_previews();
    std::mutex preview_lock;
    mutable std::mutex previews_mutex;
    std::map<std::string, fs::path> previews_ready;  // file name -> file

    // ---- account ----
    json auth_status();
    json auth_send_code(const json& phone);
    json auth_login(const json& phone, const json& code);
    json auth_logout();
    json auth_delete_account();
    json _auth_settings();
    std::string _device_id();
    json _device_info();
    std::optional<json> _keychain_get();
    void _keychain_set(const json& tokens);
    void _keychain_delete();
    json _auth_request(const std::string& path, const json& body, const std::string& access_token);
    void _save_auth_response(const json& reply);
    json _refresh_auth(const json& record);

    // The keychain used by the token store; tests may replace it.
    std::shared_ptr<Keychain> keychain;

private:
    std::string token_;
    std::mutex request_lock_;
    std::vector<fs::path> requests_;  // folders not yet taken by the page
    std::unique_ptr<MediaServer> server_;
    mutable std::mutex media_lock_;
    std::shared_ptr<const media::MediaIndex> media_index_;
};

// Free helpers of the workspace.
std::string _safe_name(const std::optional<std::string>& text);
double parse_rate(const std::string& rate);
std::optional<std::string> _find_ffprobe();
void _trash(const fs::path& path);

// Local time stamps: "YYYY-MM-DD HH:MM" and "YYYY-MM-DD HH:MM:SS".
std::string local_minute_stamp();
std::string local_second_stamp();

}  // namespace ostrel
