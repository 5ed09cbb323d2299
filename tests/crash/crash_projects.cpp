// The projects the crash harness runs its operations on: real clips made by
// ffmpeg, analysed for real, arranged and exported as a user would, each
// prepared once and copied afresh for every run.
#include "tests/crash/crash_projects.hpp"

#include <stdexcept>
#include <system_error>

#include "core/discovery.hpp"
#include "core/fileio.hpp"
#include "core/process.hpp"
#include "webgui/shell/backend.hpp"
#include "webgui/shell/operations.hpp"

namespace ostrel::crash {

namespace {

// Four shots of four takes each; takes of a shot differ in start and
// brightness, so that analysis groups them. Fine quantisation makes files of
// a few hundred kilobytes, so that copying one takes measurable time.
const char* const SHOTS[] = {"testsrc2", "smptebars", "mandelbrot", "rgbtestsrc"};
constexpr int TAKES = 4;

void copy_clip(const fs::path& clip, const fs::path& dir) {
    fs::copy_file(clip, dir / clip.filename());
    fs::last_write_time(dir / clip.filename(), fs::last_write_time(clip));
}

void make_clip(const fs::path& file, const std::string& source, int take, const std::string& size) {
    const std::string filters = "eq=brightness=" + std::to_string(0.02 * take) + ",noise=alls=" +
                                std::to_string(4 + take) + ":allf=t";
    const auto r = core::run_process({core::_find_ffmpeg(), "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                      "-i", source + "=size=" + size + ":rate=25", "-ss", std::to_string(0.2 * take), "-t",
                                      std::to_string(1.4 + 0.2 * take), "-vf", filters, "-pix_fmt", "yuv420p", "-c:v",
                                      "libx264", "-preset", "ultrafast", "-crf", "16", file.string()});
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed on " + file.string() + ": " + r.err);
}

json must(const json& answer, const std::string& what) {
    if (answer.is_object() && answer.contains("error"))
        throw std::runtime_error(what + ": " + answer["error"].get<std::string>());
    return answer;
}

// The board as a user leaves it after some work: every group named, some
// clips tagged or given a prompt, the last clip of the last group moved
// into the first one.
json edited_board(const json& payload, const std::string& word) {
    json groups = json::array();
    int n = 0;
    for (const auto& g : payload.at("groups")) {
        json clips = json::array();
        for (const auto& it : g.at("items")) {
            json c{{"id", it.at("id")}, {"frame", it.at("frame")}};
            if (n % 3 == 0) c["tag"] = "近景";
            if (n % 2 == 0) c["prompt"] = "提示词 " + it.at("id").get<std::string>();
            clips.push_back(std::move(c));
            ++n;
        }
        groups.push_back(json{{"name", word + std::to_string(groups.size() + 1)},
                              {"note", "备注 " + word},
                              {"prompt", ""},
                              {"clips", std::move(clips)}});
    }
    if (groups.size() > 1 && groups.back()["clips"].size() > 1) {
        json moved = groups.back()["clips"].back();
        groups.back()["clips"].erase(groups.back()["clips"].size() - 1);
        groups[0]["clips"].push_back(std::move(moved));
    }
    return groups;
}

// A project at the run layout, open for further preparation: either made
// afresh on a copy of `clips` and analysed, or a copy of one prepared before.
struct Prepared {
    Layout run;
    std::unique_ptr<Backend> b;
    std::string pid;

    Prepared(const Layout& l, const std::vector<fs::path>& clips) : run(l) {
        fresh_layout(run);
        use_layout_env(run);
        for (const auto& c : clips) copy_clip(c, run.src());
        b = std::make_unique<Backend>(backend_options(run));
        pid = must(call("create_project", json::array({run.src().string(), "样片"})), "create_project").at("id");
        must(call("open_project", json::array({pid})), "open_project");
        must(call("analyze"), "analyze");
    }
    Prepared(const Layout& l, const fs::path& prepared) : run(l) {
        std::error_code ec;
        fs::remove_all(run.root, ec);
        copy_tree(prepared, run.root);
        use_layout_env(run);
        b = std::make_unique<Backend>(backend_options(run));
        pid = core::read_file(run.pid_file()).value_or("");
        must(call("open_project", json::array({pid})), "open_project");
    }
    json call(const std::string& op, const json& args = json::array()) { return call_operation(*b, op, args); }
    json payload() { return call("current_payload"); }

    // Ends the preparation: the layout moves to `tpl` and becomes case `c`.
    OpCase finish(OpCase c, const fs::path& tpl) {
        b.reset();
        c.pid = pid;
        core::write_file_atomic(run.pid_file(), pid);
        core::write_file_atomic(run.op_file(), json{{"op", c.op}, {"args", c.args}}.dump());
        take_originals(c, run);
        std::error_code ec;
        fs::remove_all(tpl, ec);
        // The work folders of the preparation are not part of the project.
        fs::remove_all(run.tmp(), ec);
        fs::create_directories(run.tmp());
        fs::rename(run.root, tpl);
        c.tpl = tpl;
        return c;
    }
};

}  // namespace

ClipSet make_clips(const fs::path& dir) {
    fs::create_directories(dir / "large");
    fs::create_directories(dir / "small");
    ClipSet set;
    for (int take = 1; take <= TAKES; ++take) {
        for (const char* shot : SHOTS) {
            const std::string name = std::string(shot) + "_" + std::to_string(take) + ".mp4";
            make_clip(dir / "large" / name, shot, take, "320x180");
            set.large.push_back(dir / "large" / name);
            if (take <= 2) {
                make_clip(dir / "small" / name, shot, take, "96x54");
                set.small.push_back(dir / "small" / name);
            }
        }
    }
    return set;
}

std::vector<std::string> case_names() {
    return {"apply-copy", "apply-move", "full-copy", "full-move", "scan", "analyze", "save", "trash"};
}

fs::path prepare_base(const ClipSet& clips, const Layout& run, const fs::path& base) {
    Prepared p(run, clips.large);
    p.finish(OpCase{}, base);
    return base;
}

OpCase prepare_case(const std::string& name, const ClipSet& clips, const fs::path& base, const Layout& run,
                    const fs::path& tpl) {
    OpCase c;
    c.name = name;
    if (name == "apply-copy" || name == "apply-move") {
        Prepared p(run, base);
        const std::string mode = name == "apply-move" ? "move" : "copy";
        c.op = "apply";
        c.args = json::array({edited_board(p.payload(), "镜头"), mode});
        c.mode = mode == "move" ? FileMode::Move : FileMode::Copy;
        return p.finish(c, tpl);
    }
    if (name == "full-copy" || name == "full-move") {
        Prepared p(run, base);
        const std::string mode = name == "full-move" ? "move" : "copy";
        const json first = edited_board(p.payload(), "镜头");
        must(p.call("apply", json::array({first, mode})), "apply");
        // A file of the user's in the library, which a rebuild must keep.
        core::write_file_atomic(p.b->_lib_dir() / "mine.txt", "the user's own notes\n");
        c.op = "apply_full";
        c.args = json::array({edited_board(p.payload(), "场景"), mode});
        c.mode = mode == "move" ? FileMode::Move : FileMode::Copy;
        return p.finish(c, tpl);
    }
    if (name == "trash") {
        Prepared p(run, base);
        must(p.call("apply", json::array({edited_board(p.payload(), "镜头"), "copy"})), "apply");
        json ids = json::array();
        for (size_t i = 0; i < clips.large.size() && ids.size() < 6; i += 2)
            ids.push_back(clips.large[i].filename().string());
        c.op = "delete_files";
        c.args = json::array({ids});
        return p.finish(c, tpl);
    }
    if (name == "scan") {
        // Two clips on the board, two new ones.
        Prepared p(run, std::vector<fs::path>(clips.small.begin(), clips.small.begin() + 3));
        for (size_t i = 3; i < 5; ++i) copy_clip(clips.small[i], run.src());
        c.op = "scan";
        c.args = json::array({0.5});
        return p.finish(c, tpl);
    }
    if (name == "analyze") {
        Prepared p(run, std::vector<fs::path>(clips.small.begin(), clips.small.begin() + 4));
        must(p.call("save_state", json::array({edited_board(p.payload(), "镜头")})), "save_state");
        c.op = "analyze";
        c.args = json::array();
        return p.finish(c, tpl);
    }
    if (name == "save") {
        Prepared p(run, base);
        c.op = "save_state";
        c.args = json::array({edited_board(p.payload(), "镜头")});
        return p.finish(c, tpl);
    }
    throw std::invalid_argument("no such operation case: " + name);
}

BackendOptions backend_options(const Layout& l) {
    BackendOptions o;
    o.app_support = l.app();
    o.web_dir = l.web();
    o.temp_dir = l.tmp();
    o.jobs = 2;
    return o;
}

}  // namespace ostrel::crash
