// Taking clips into the open project: content signatures, fingerprint cache
// files, sprite sheets and clip records.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "core/clip_facts.hpp"
#include "core/discovery.hpp"
#include "core/errors.hpp"
#include "core/file_actions.hpp"
#include "core/features/extractor.hpp"
#include "core/fileio.hpp"
#include "core/media_probe.hpp"
#include "core/process.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/workspace/board_tools.hpp"
#include "webgui/workspace/clip_list.hpp"
#include "webgui/workspace/take_rating.hpp"
#include "webgui/workspace/util.hpp"

namespace ostrel {

namespace {

constexpr int FRAME_W = 240;
constexpr int SPRITE_COLS = 12;
constexpr double FALLBACK_ASPECT = 0.56;

const fs::path& need(const std::optional<fs::path>& p) {
    if (!p) throw std::runtime_error("没有打开项目");
    return *p;
}

// True when the fingerprint folder's cache files were made by the frame
// descriptor in use now.
bool fp_version_matches(const fs::path& dir) {
    auto have = core::read_file(dir / ws::FP_VERSION_FILE);
    return have && *have == core::default_extractor().version();
}

// Before the first cache file of this descriptor is written into `dir`, the
// files of any other (or unknown) descriptor are removed and the version is
// recorded, so that no cache file is ever read as the wrong kind of vector.
void claim_fp_folder(const fs::path& dir) {
    if (fp_version_matches(dir)) return;
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (const auto ext = it->path().extension(); ext == ".npy" || ext == ".pts" || ext == ".sketch")
            stale.push_back(it->path());
    for (const auto& p : stale) fs::remove(p, ec);
    core::write_file_atomic(dir / ws::FP_VERSION_FILE, core::default_extractor().version());
}

}  // namespace

std::vector<fs::path> Backend::_source_videos() const {
    if (!source) return {};
    std::vector<fs::path> clips = core::list_videos(*source);
    // Clip names travel in JSON (state file, page), which holds only UTF-8
    // text; a name that is not valid UTF-8 cannot be recorded, so such a
    // file is left out of the project's clips.
    std::erase_if(clips, [](const fs::path& p) { return !ws::valid_utf8(p.filename().string()); });
    return clips;
}

std::string Backend::_sig(const fs::path& video) {
    std::string text = video.filename().string();
    struct stat st {};
    if (::stat(video.c_str(), &st) == 0) {
        long long secs = st.st_mtim.tv_sec;
        if (secs < 0 && st.st_mtim.tv_nsec > 0) ++secs;  // cut toward zero
        text += '|';
        text += std::to_string(static_cast<long long>(st.st_size));
        text += '|';
        text += std::to_string(secs);
    }
    return ws::md5_hex(text).substr(0, 16);
}

std::string Backend::_ingest(const fs::path& video, bool committed, bool is_new) {
    const ClipIntake intake =
        _take_in(video, core::read_clip_facts_here(video, _find_ffprobe().value_or(""), &cancel_requested));
    const std::string orig = _ingest_with(video, intake, committed, is_new);
    record_clip_facts(meta[orig], intake.facts);
    return orig;
}

std::string Backend::_ingest_with(const fs::path& video, const Fingerprint& fingerprint,
                                  int frame_count, bool committed, bool is_new) {
    ClipIntake intake;
    intake.fingerprint = fingerprint;
    intake.frames = frame_count;
    intake.hash = content_hash(video);
    return _ingest_with(video, intake, committed, is_new);
}

namespace {

// A sheet being made under a temporary name beside its place; removed
// unless it is put in place.
class PendingSheet {
public:
    // The temporary name is one that opening a project clears away when a
    // crash left it behind.
    explicit PendingSheet(fs::path place) : place_(std::move(place)) {
        part_ = place_.parent_path() / (core::PARTIAL_PREFIX + place_.filename().string());
    }
    PendingSheet(const PendingSheet&) = delete;
    PendingSheet& operator=(const PendingSheet&) = delete;
    ~PendingSheet() { drop(); }
    const fs::path& part() const { return part_; }
    // Puts the finished sheet in place; false when there is none.
    bool keep() {
        std::error_code ec;
        if (!ws::jpeg_size(part_)) return false;
        core::sync_file(part_);
        fs::rename(part_, place_, ec);
        return !ec;
    }
    void drop() {
        std::error_code ec;
        fs::remove(part_, ec);
    }

private:
    fs::path place_, part_;
};

// The sheet: 12 frames spread over the clip, 240 pixels wide and as high as
// the picture is shown (its pixels' own aspect counted, so an anamorphic clip
// is not squeezed), side by side; only the first row image is written. The
// rate is 12 divided by the clip's length when its header gives one (so the
// twelfth frame falls a twelfth of the clip before its end), else by the
// frame count. A length that runs past the last picture (a header that says
// more, a count rounded up) would leave the last places of the row black:
// the last picture is held for one more sheet's span, so every place shows a
// frame of the clip.
core::SampleRequest::Sheet sheet_output(int frame_count, double duration, const fs::path& file) {
    const double span = duration > 0 && std::isfinite(duration) ? duration : std::max(frame_count, 1);
    const double rate = static_cast<double>(SPRITE_COLS) / span;
    const std::string hold = ws::float_repr(span);
    return {"tpad=stop_mode=clone:stop_duration=" + hold + ",fps=" + ws::float_repr(rate) +
                ",scale=240:round(240*ih/iw/sar),tile=12x1",
            file, 4};
}

// The header's length, when the frames sampled agree with it (else 0: the
// frame count spreads the sheet).
double sheet_span(const core::ClipFacts& facts, int frames) {
    const std::optional<int> foreseen = core::foreseen_frames(facts);
    return foreseen && *foreseen == frames ? facts.duration : 0.0;
}

// How long a sheet of its own may take: well beyond decoding the clip once.
std::chrono::seconds sheet_time_limit(int seconds) { return std::chrono::seconds(60 + 2 * std::max(seconds, 1)); }

}  // namespace

ClipIntake Backend::_take_in(const fs::path& video, const core::ClipFacts& facts, int threads) {
    ClipIntake in;
    in.facts = facts;
    const std::string sig = _sig(video);
    const fs::path sheet = need(sprites) / (sig + ".jpg");

    core::SampleRequest req = core::descriptor_request(in.facts, 1, threads, &cancel_requested);
    // The sheet's rate needs the frame count before the run: it is foreseen
    // from the header's length. When the count comes out otherwise, or the
    // length is unknown, the sheet is made afterwards on its own, as before.
    const std::optional<int> expected = core::foreseen_frames(in.facts);
    std::optional<PendingSheet> pending;
    if (!ws::jpeg_size(sheet) && expected) {
        pending.emplace(sheet);
        req.sheet = sheet_output(*expected, in.facts.duration, pending->part());
    }
    core::ClipFrames frames;
    try {
        frames = core::read_clip_frames(video, req, expected);
    } catch (const core::RuntimeError&) {
        if (!pending) throw;
        // Perhaps only the sheet could not be written: the frames alone, as
        // the fingerprint's own run would take them; their failure is the clip's.
        pending.reset();
        req.sheet.reset();
        frames = core::read_clip_frames(video, req, expected);
    }
    in.fingerprint = core::condense_frames(frames.vectors);
    in.frames = static_cast<int>(frames.vectors.size());
    in.points = std::move(frames.points);
    in.sketch = std::move(frames.sketch);
    in.sketch.duration = in.facts.probed ? in.facts.duration : 0;
    in.quality = std::move(frames.quality);
    if (pending && (in.frames != *expected || !pending->keep())) pending->drop();
    in.sheet = _make_sprite(sig, video, in.frames, sheet_span(in.facts, in.frames));
    in.sheet_made = true;
    in.hash = content_hash(video);
    return in;
}

std::string Backend::_ingest_with(const fs::path& video, const ClipIntake& intake, bool committed, bool is_new) {
    const Fingerprint& fingerprint = intake.fingerprint;
    const int frame_count = intake.frames;
    const std::string orig = video.filename().string();
    if (!ws::valid_utf8(orig)) throw core::ValueError(core::CLIP_NAME_NOT_TEXT);
    const fs::path& dir = need(fpdir);
    const std::string sig = _sig(video);

    claim_fp_folder(dir);
    core::write_file_atomic(dir / (sig + ".npy"), ws::npy_encode(fingerprint));
    fp[orig] = fingerprint;
    // The local detail beside it; a clip without any is checked by nothing
    // (no older file of its signature may stand in).
    const fs::path points_file = dir / (sig + ".pts");
    if (intake.points) {
        core::write_file_atomic(points_file, core::encode_points(*intake.points), 0644, false);
        // Kept at hand for the grouping that follows an analysis or a scan.
        if (!fresh_points) fresh_points = std::make_shared<std::unordered_map<std::string, core::ClipPoints>>();
        if (fresh_points->size() < FRESH_POINTS_MAX) (*fresh_points)[sig] = *intake.points;
    } else {
        std::error_code ec;
        fs::remove(points_file, ec);
    }
    // Its sketch, by which copies of one take are found.
    const fs::path sketch_file = dir / (sig + ".sketch");
    if (!intake.sketch.frames.empty()) {
        core::write_file_atomic(sketch_file, core::encode_sketch(intake.sketch), 0644, false);
    } else {
        std::error_code ec;
        fs::remove(sketch_file, ec);
    }

    const auto [cols, aspect] = intake.sheet_made ? intake.sheet : _make_sprite(sig, video, frame_count, sheet_span(intake.facts, frame_count));

    std::string rel = orig;
    if (source && _under_source(video)) {
        const std::string r = video.lexically_relative(*source).generic_string();
        if (!r.empty() && r != ".") rel = r;
    }

    json rec = json::object();
    rec["sig"] = sig;
    rec["rel"] = rel;
    rec["committed"] = committed;
    rec["isNew"] = is_new;
    rec["tag"] = "";
    rec["prompt"] = "";
    rec["frame"] = cols / 2;
    rec["seconds"] = frame_count;
    rec["cols"] = cols;
    rec["aspect"] = aspect;
    if (intake.hash) rec["hash"] = *intake.hash;  // finds byte-identical copies
    if (intake.quality) rec["quality"] = quality_record(*intake.quality, intake.facts);
    meta[orig] = std::move(rec);
    return orig;
}

std::pair<int, double> Backend::_make_sprite(const std::string& sig, const fs::path& video,
                                             int seconds, double duration) {
    const fs::path sheet = need(sprites) / (sig + ".jpg");
    // An existing sheet is reused; one that cannot be read as a JPEG (a run
    // cut short, say) is made again.
    auto size = ws::jpeg_size(sheet);
    if (!size) {
        const std::string ffmpeg = core::_find_ffmpeg();  // its RuntimeError goes to the caller
        // Made under a temporary name and renamed when whole, so that a sheet
        // cut short (cancelled, a full disk, a crash) is never taken for a
        // finished one later.
        const fs::path part = sheet.parent_path() / (core::PARTIAL_PREFIX + sig + ".jpg");
        try {
            core::ProcessOptions opts;
            opts.cancel = &cancel_requested;
            opts.timeout = sheet_time_limit(std::max(seconds, static_cast<int>(std::ceil(std::max(duration, 0.0)))));
            std::vector<std::string> argv = {ffmpeg, "-y"};
            const auto input = core::tool_input(video, &cancel_requested);
            argv.insert(argv.end(), input.begin(), input.end());
            argv.insert(argv.end(), {"-hide_banner", "-loglevel", "error"});
            const auto out = sheet_output(seconds, duration, part);
            argv.insert(argv.end(), {"-vf", out.filter, "-frames:v", "1", "-qscale:v", std::to_string(out.qscale),
                                     out.file.string()});
            const auto r = core::run_process(argv, opts);
            if (r.exit_code == 0 && !r.cancelled && !r.timed_out && ws::jpeg_size(part)) {
                core::sync_file(part);
                fs::rename(part, sheet);
            }
        } catch (const std::exception&) {
            // could not start or finish: treated like a run that wrote nothing
        }
        std::error_code ec;
        fs::remove(part, ec);
        size = ws::jpeg_size(sheet);
    }
    if (!size) return {1, FALLBACK_ASPECT};
    const int cols = std::max(1, static_cast<int>(std::nearbyint(static_cast<double>(size->first) / FRAME_W)));
    return {cols, static_cast<double>(size->second) / FRAME_W};
}

std::optional<Fingerprint> Backend::_get_fp(const std::string& orig) {
    if (auto it = fp.find(orig); it != fp.end()) return it->second;
    auto rec = meta.find(orig);
    return _get_fp(orig, rec == meta.end() ? nullptr : &*rec);
}

std::optional<Fingerprint> Backend::_get_fp(const std::string& orig, const json* rec) {
    if (auto it = fp.find(orig); it != fp.end()) return it->second;
    if (!rec || !rec->is_object() || !fpdir) return std::nullopt;
    auto sig = rec->find("sig");
    if (sig == rec->end() || !sig->is_string() || !ws::plain_component(sig->get_ref<const std::string&>()))
        return std::nullopt;
    if (!fp_version_matches(*fpdir)) return std::nullopt;
    auto bytes = core::read_file(*fpdir / (sig->get<std::string>() + ".npy"));
    if (!bytes) return std::nullopt;
    auto array = ws::npy_decode(*bytes);
    if (!array || array->cols() != core::default_extractor().dim()) return std::nullopt;
    fp[orig] = *array;
    return array;
}

}  // namespace ostrel
