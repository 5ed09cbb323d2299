// Hostile page calls: one operation of the page's table per input, on a
// throwaway project of real clips (analysed, exported once), with arguments
// of every JSON type: huge texts, huge arrays of objects, names with "..",
// "/" and NUL, ids not in the project, groups listing one clip twice,
// boards of any shape. The project's folder is made to hurt as well: a
// playlist in a clip's name that names a pipe, the pipe, links to a file
// and a folder elsewhere, a group folder of the library that is a link to
// elsewhere, and records of the state file that lead outside the folder.
// No call may crash or hang, none may touch a file outside the project's
// folders, its library and the trash, and afterwards every clip record
// still names a file that is there.
//
// Left out, as they start programs on the desktop or reach the network:
// open_output, reveal, reveal_folder (the file manager) and the sign-in
// operations (auth_*, the account service). save_clip_list writes its list
// into any folder the page names (the user's choice): its folder argument
// is made the source folder. pick_folder has no window to open a dialog on,
// so it only answers that; set_fullscreen has no window to change.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/fileio.hpp"
#include "core/process.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/shell/operations.hpp"

namespace fs = std::filesystem;
using ostrel::json;

namespace {

const std::set<std::string> LEFT_OUT = {"open_output", "reveal", "reveal_folder", "auth_status", "auth_send_code",
                                        "auth_login", "auth_logout", "auth_delete_account"};

struct World {
    fs::path root;      // everything of this run
    fs::path tpl;       // the project as prepared: app/ and src/
    fs::path run;       // the copy each input works on
    fs::path outside;   // files no call may touch
    std::string pid;
    std::vector<std::string> ops;
    std::vector<std::string> words;  // texts the arguments are made of
    std::map<std::string, std::string> outside_files;  // path -> size and time
    std::map<std::string, std::string> template_files;
};

World* world = nullptr;

// The throwaway project goes when the run ends (a crash keeps it, to look at).
void remove_world() {
    std::error_code ec;
    if (world != nullptr) fs::remove_all(world->root, ec);
}

ostrel::BackendOptions options(const fs::path& base) {
    ostrel::BackendOptions o;
    o.app_support = base / "app";
    o.web_dir = world->root / "web";
    o.temp_dir = base / "tmp";
    o.jobs = 1;
    return o;
}

void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_operations: setting up failed: %s\n", what);
        std::abort();
    }
}

void clip(const fs::path& file, const char* source) {
    const auto r = ostrel::core::run_process({"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                              "-i", std::string(source) + "=size=48x32:rate=5", "-t", "1",
                                              "-pix_fmt", "yuv420p", file.string()});
    must(r.exit_code == 0, "ffmpeg");
}

// Every file under `dir` with its size and modification time.
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        out[it->path().string()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                                   std::to_string(st.st_mtim.tv_nsec) + "#" + std::to_string(st.st_ino);
    }
    return out;
}

void copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void setup() {
    world = new World();
    std::string tmpl = (fs::temp_directory_path() / "ostrel-fuzz-ops-XXXXXX").string();
    must(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    world->root = tmpl;
    std::atexit(remove_world);
    world->tpl = world->root / "tpl";
    world->run = world->root / "run";
    world->outside = world->root / "outside";
    // The project is made where every input finds its copy (the registry
    // keeps the source folder's path), then moved aside as the template.
    for (const fs::path& d : {world->root / "web", world->run / "src", world->run / "tmp", world->root / "home",
                              world->root / "xdg", world->outside / "sub"})
        fs::create_directories(d);
    {
        FILE* f = std::fopen((world->root / "web" / "index.html").c_str(), "w");
        std::fputs("<!doctype html>", f);
        std::fclose(f);
    }
    // The user's home, data folder (its trash) and temporary area: all here.
    ::setenv("HOME", (world->root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (world->root / "xdg").c_str(), 1);
    ::setenv("TMPDIR", (world->root / "tmp").c_str(), 1);
    fs::create_directories(world->root / "tmp");
    clip(world->outside / "victim.mp4", "testsrc2");
    clip(world->outside / "sub" / "other.mp4", "smptebars");

    // The project: three clips analysed, two of them exported by copy; a
    // fourth added since, for a scan to find.
    const fs::path src = world->run / "src";
    clip(src / "a.mp4", "testsrc2");
    clip(src / "b.mp4", "smptebars");
    clip(src / "c.mp4", "rgbtestsrc");
    {
        ostrel::Backend b(options(world->run));
        const json view = b.create_project(src.string(), "镜头");
        world->pid = view.at("id").get<std::string>();
        must(!b.open_project(world->pid).contains("error"), "open");
        must(!ostrel::call_operation(b, "analyze", json::array()).contains("error"), "analyze");
        json board = json::array({json{{"name", "G"}, {"clips", json::array({json{{"id", "a.mp4"}, {"tag", "近"}},
                                                                             json{{"id", "b.mp4"}}})}}});
        must(!ostrel::call_operation(b, "apply", json::array({board, "copy"})).contains("error"), "apply");
        std::error_code ec;
        fs::remove_all(b.work, ec);
    }
    clip(src / "d.mp4", "mandelbrot");
    // The folder made to hurt (the pipe is made afresh for each input: it
    // cannot be copied): a playlist naming the pipe, links out of the
    // folder, a library folder leading elsewhere, records leading outside.
    {
        FILE* f = std::fopen((src / "e.mp4").c_str(), "w");
        std::fputs("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfifo.ts\n#EXT-X-ENDLIST\n", f);
        std::fclose(f);
    }
    fs::create_symlink(world->outside / "victim.mp4", src / "link_out.mp4");
    fs::create_directory_symlink(world->outside / "sub", src / "linked_dir");
    fs::create_directory_symlink(world->outside / "sub", src / "镜头" / "组_L");
    {
        const fs::path state = world->run / "app" / "proj" / world->pid / "state.json";
        json st = json::parse(ostrel::core::read_file(state).value_or("{}"));
        json rec = st["meta"]["a.mp4"];
        for (const auto& [orig, rel] : {std::pair<std::string, std::string>{"out.mp4", "../outside/victim.mp4"},
                                        {"deep.mp4", "镜头/组_L/other.mp4"}, {"abs.mp4", (world->outside / "victim.mp4").string()}}) {
            rec["rel"] = rel;
            rec["committed"] = true;
            st["meta"][orig] = rec;
            st["groups"][0]["origs"].push_back(orig);
        }
        ostrel::core::write_file_atomic(state, ostrel::dump_file_json(st));
    }
    std::error_code ec;
    fs::remove_all(world->run / "tmp", ec);
    fs::create_directories(world->run / "tmp");
    fs::rename(world->run, world->tpl);

    for (const auto& op : ostrel::page_operations())
        if (LEFT_OUT.count(op.name) == 0) world->ops.push_back(op.name);
    const std::string runsrc = (world->run / "src").string();
    world->words = {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "ghost.mp4", world->pid, "000000000000", "", " ", "..",
                    "../..", "/", "a/b", "../outside/victim.mp4", "../../outside", world->outside.string(),
                    (world->outside / "victim.mp4").string(), runsrc, runsrc + "/..", runsrc + "/镜头", "~", "~/..",
                    std::string("a\0b", 3), std::string("\0", 1), std::string("x\0/../y", 7), "组01", "镜头",
                    "\xE3\x80\x80", ".", "...", "copy", "move", "json", "csv", "%2e%2e", "\\", ":", "*?\"<>|",
                    "\xFF\xFE", "\xED\xA0\x80", std::string(300, 'n'), "G", "G/G_001.mp4", "镜头/G/G_001_近.mp4",
                    "e.mp4", "fifo.ts", "link_out.mp4", "linked_dir", "linked_dir/other.mp4", "组_L", "镜头/组_L/other.mp4",
                    "out.mp4", "deep.mp4", "abs.mp4", "备注.txt", "素材清单.csv"};
    world->outside_files = listing(world->outside);
    world->template_files = listing(world->tpl);
}

const std::string& word(FuzzedDataProvider& in) {
    return world->words[in.ConsumeIntegralInRange<size_t>(0, world->words.size() - 1)];
}

std::string text(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0: return in.ConsumeRandomLengthString(64);
        case 1: {  // huge
            const std::string piece = word(in);
            std::string big;
            const size_t n = in.ConsumeIntegralInRange<size_t>(1, 200000);
            while (big.size() < n) big += piece.empty() ? std::string("x") : piece;
            return big;
        }
        case 2: {
            // A name with what a file name cannot hold or what leaves a folder.
            static const char* const NASTY[] = {"/", "..", "/../", "\\", ":", "~"};
            std::string s = word(in);
            s += in.ConsumeBool() ? std::string(1, '\0') : std::string(in.PickValueInArray(NASTY));
            return s + word(in);
        }
        case 3: return word(in) + in.ConsumeRandomLengthString(8) + word(in);
        default: return word(in);
    }
}

json value(FuzzedDataProvider& in, int depth);
json board(FuzzedDataProvider& in, int depth);

// A clip id: mostly one of the project's, else any text.
std::string clip_id(FuzzedDataProvider& in) {
    static const char* const IDS[] = {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "ghost.mp4"};
    return in.ConsumeIntegralInRange(0, 3) != 0 ? std::string(in.PickValueInArray(IDS)) : text(in);
}

json board_clip(FuzzedDataProvider& in, int depth) {
    json c = json::object();
    if (in.ConsumeIntegralInRange(0, 9) != 0) c["id"] = in.ConsumeIntegralInRange(0, 7) != 0 ? json(clip_id(in)) : value(in, depth);
    for (const char* key : {"tag", "prompt", "frame", "pick"})
        if (in.ConsumeBool()) c[key] = std::string(key) == "frame" && in.ConsumeBool() ? json(in.ConsumeIntegral<int>()) : value(in, depth);
    return c;
}

json board_group(FuzzedDataProvider& in, int depth) {
    json g = json::object();
    for (const char* key : {"name", "note", "prompt"})
        if (in.ConsumeBool()) g[key] = in.ConsumeBool() ? json(text(in)) : value(in, depth);
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
        g["clips"] = value(in, depth);
    } else {
        json clips = json::array();
        const int n = in.ConsumeIntegralInRange(0, 6);
        for (int i = 0; i < n; ++i) clips.push_back(board_clip(in, depth));
        // The same clip twice.
        if (!clips.empty() && in.ConsumeBool()) clips.push_back(clips[0]);
        g["clips"] = std::move(clips);
    }
    return g;
}

// A huge array of small objects (the shape that a reader may take time
// growing with the square of its size for): empty ones, clips, groups.
json huge_objects(FuzzedDataProvider& in) {
    const size_t n = in.ConsumeIntegralInRange<size_t>(1000, 30000);
    const int kind = in.ConsumeIntegralInRange(0, 2);
    json a = json::array();
    a.get_ref<json::array_t&>().reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (kind == 0) a.push_back(json::object());
        else if (kind == 1) a.push_back(json{{"id", i % 5 == 0 ? "a.mp4" : "x" + std::to_string(i) + ".mp4"}});
        else a.push_back(json{{"name", std::to_string(i)}, {"clips", json::array()}});
    }
    return a;
}

json value(FuzzedDataProvider& in, int depth) {
    if (depth > 4) return nullptr;
    switch (in.ConsumeIntegralInRange(0, 11)) {
        case 0: return nullptr;
        case 1: return in.ConsumeBool();
        case 2: return in.ConsumeIntegral<std::int64_t>();
        case 3: {
            const double d = in.ConsumeFloatingPoint<double>();
            return std::isfinite(d) ? json(d) : json(0.5);  // the page cannot send NaN or infinities
        }
        case 4: return in.ConsumeIntegralInRange(-3, 20);
        case 5: case 6: return text(in);
        case 7: {
            json a = json::array();
            const int n = in.ConsumeIntegralInRange(0, 5);
            for (int i = 0; i < n; ++i) a.push_back(value(in, depth + 1));
            return a;
        }
        case 8: {
            json o = json::object();
            const int n = in.ConsumeIntegralInRange(0, 4);
            for (int i = 0; i < n; ++i) o[in.ConsumeBool() ? word(in) : text(in)] = value(in, depth + 1);
            return o;
        }
        case 9: return board_group(in, depth + 1);
        case 10: return huge_objects(in);
        default: return board(in, depth);
    }
}

json board(FuzzedDataProvider& in, int depth) {
    json groups = json::array();
    const int n = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < n; ++i) groups.push_back(board_group(in, depth + 1));
    return groups;
}

// What each operation takes, so that most inputs reach past its checks of
// the argument types; the rest are of any type.
enum class Arg { Any, Board, Clip, Clips, Project, Text, Number, Mode, Flag };
const std::map<std::string, std::vector<Arg>> SHAPES = {
    {"save_state", {Arg::Board, Arg::Number, Arg::Text}},
    {"apply", {Arg::Board, Arg::Mode, Arg::Flag, Arg::Number, Arg::Text}},
    {"apply_full", {Arg::Board, Arg::Mode, Arg::Flag, Arg::Number, Arg::Text}},
    {"save_clip_list", {Arg::Board, Arg::Text, Arg::Any}},
    {"set_thumb_frame", {Arg::Clip, Arg::Number}},
    {"recluster", {Arg::Number}},
    {"scan", {Arg::Number}},
    {"split_group", {Arg::Clips, Arg::Number}},
    {"clip_similarity", {Arg::Clip, Arg::Clip}},
    {"duplicates", {Arg::Number}},
    {"suggest_picks", {Arg::Board}},
    {"rate_clips", {Arg::Number}},
    {"delete_files", {Arg::Clips}},
    {"media_info", {Arg::Clip}},
    {"create_project", {Arg::Text, Arg::Text}},
    {"open_project", {Arg::Project}},
    {"rename_project", {Arg::Project, Arg::Text}},
    {"delete_project", {Arg::Project}},
    {"duplicate_project", {Arg::Project}},
    {"folder_projects", {Arg::Text}},
};

json argument(FuzzedDataProvider& in, Arg kind) {
    switch (kind) {
        case Arg::Board: return board(in, 0);
        case Arg::Clip: return clip_id(in);
        case Arg::Clips: {
            json ids = json::array();
            const int n = in.ConsumeIntegralInRange(0, 6);
            for (int i = 0; i < n; ++i) ids.push_back(in.ConsumeIntegralInRange(0, 7) != 0 ? json(clip_id(in)) : value(in, 1));
            return ids;
        }
        case Arg::Project: return in.ConsumeBool() ? world->pid : text(in);
        case Arg::Text: return text(in);
        case Arg::Number: return in.ConsumeBool() ? json(in.ConsumeFloatingPointInRange(-1.0, 2.0)) : value(in, 0);
        case Arg::Mode: return in.ConsumeBool() ? json(in.ConsumeBool() ? "move" : "copy") : value(in, 0);
        case Arg::Flag: return in.ConsumeBool();
        case Arg::Any: break;
    }
    return value(in, 0);
}

// The call an input made, for the message of a broken promise.
std::string call_text(const std::string& op, const json& args) {
    std::string text = op + " " + args.dump(-1, ' ', true, json::error_handler_t::replace);
    return text.size() > 2000 ? text.substr(0, 2000) + "…" : text;
}

// Every record of the stored project names a file that is there.
void check_records(const ostrel::Backend& b, const std::string& call) {
    for (const auto& [orig, rec] : b.meta.items()) {
        const std::string rel = rec.is_object() && rec.contains("rel") && rec["rel"].is_string()
                                    ? rec["rel"].get<std::string>()
                                    : orig;
        std::error_code ec;
        if (rel.find('\0') != std::string::npos || !fs::is_regular_file(*b.source / rel, ec)) {
            std::fprintf(stderr, "fuzz_operations: after %s\nthe record of %s names %s, which is not there\n",
                         call.c_str(), orig.c_str(), rel.c_str());
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (world == nullptr) setup();
    FuzzedDataProvider in(data, size);
    const std::string op = world->ops[in.ConsumeIntegralInRange<size_t>(0, world->ops.size() - 1)];
    json args = json::array();
    const auto shape = SHAPES.find(op);
    if (shape != SHAPES.end() && in.ConsumeIntegralInRange(0, 3) != 0) {
        for (Arg kind : shape->second)
            if (args.size() < 1 || in.ConsumeIntegralInRange(0, 7) != 0) args.push_back(argument(in, kind));
    } else {
        const int n = in.ConsumeIntegralInRange(0, 5);
        for (int i = 0; i < n; ++i) args.push_back(value(in, 0));
        if (in.ConsumeIntegralInRange(0, 15) == 0) args = value(in, 0);  // not even a list
    }
    if (op == "save_clip_list" && args.is_array() && args.size() > 2)
        args[2] = in.ConsumeBool() ? json(nullptr) : json((world->run / "src").string());

    std::error_code ec;
    fs::remove_all(world->run, ec);
    fs::remove_all(world->root / "xdg", ec);
    copy_tree(world->tpl, world->run);
    ::mkfifo((world->run / "src" / "fifo.ts").c_str(), 0600);
    {
        ostrel::Backend b(options(world->run));
        if (b.open_project(world->pid).contains("error")) std::abort();
        try {
            (void)ostrel::call_operation(b, op, args);
        } catch (const ostrel::PageFault&) {
            // a failed call: the page hears of it
        }
        // The project as stored, opened again (unless the call deleted it).
        {
            ostrel::Backend again(options(world->run));
            if (!again.open_project(world->pid).contains("error")) check_records(again, call_text(op, args));
            fs::remove_all(again.work, ec);
        }
        fs::remove_all(b.work, ec);
    }
    if (listing(world->outside) != world->outside_files || listing(world->tpl) != world->template_files) {
        std::fprintf(stderr, "fuzz_operations: %s touched a file outside the project\n", call_text(op, args).c_str());
        std::abort();
    }
    // Nothing new beside the throwaway project's own folders.
    for (const auto& e : fs::directory_iterator(world->root)) {
        const std::string name = e.path().filename().string();
        if (name != "web" && name != "tpl" && name != "run" && name != "outside" && name != "home" && name != "xdg" &&
            name != "tmp") {
            std::fprintf(stderr, "fuzz_operations: %s made %s beside the project\n", call_text(op, args).c_str(),
                         name.c_str());
            std::abort();
        }
    }
    return 0;
}
