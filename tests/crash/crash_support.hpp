#pragma once
// What the crash harness shares between its parts: the folders of one
// project under test, the operations it runs, and the checks of what a
// killed or starved operation must leave behind.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "webgui/shell/json.hpp"

namespace ostrel::crash {

namespace fs = std::filesystem;

// The folders of one project under test, all under `root`: the application
// data folder, the page assets, the temporary area, the source folder, the
// user's data home (its trash) and home folder.
struct Layout {
    fs::path root;
    fs::path app() const { return root / "app"; }
    fs::path web() const { return root / "web"; }
    fs::path tmp() const { return root / "tmp"; }
    fs::path src() const { return root / "src"; }
    fs::path xdg() const { return root / "xdg"; }
    fs::path home() const { return root / "home"; }
    fs::path trash_files() const { return xdg() / "Trash" / "files"; }
    fs::path op_file() const { return root / "op.json"; }
    fs::path pid_file() const { return root / "pid.txt"; }
    fs::path project(const std::string& pid) const { return app() / "proj" / pid; }
};

// Makes the empty folders of a layout (removing what was there).
void fresh_layout(const Layout& l);

// Points HOME and XDG_DATA_HOME of this process at the layout's folders, so
// that the trash is the layout's own.
void use_layout_env(const Layout& l);

// Copies a folder tree, keeping modification times (clip signatures use them).
void copy_tree(const fs::path& from, const fs::path& to);

// MD5 of a file's bytes (lower-case hex), "" when it cannot be read.
std::string file_hash(const fs::path& p);

// How an operation treats the clips' files.
enum class FileMode { None, Copy, Move };

// One operation under test with its project, made once and copied afresh
// for every run.
struct OpCase {
    std::string name;  // e.g. "apply-move"
    std::string op;    // page operation
    json args;         // its arguments
    FileMode mode = FileMode::None;
    fs::path tpl;      // the prepared layout's root
    std::string pid;
    // What the checks compare with, taken from the prepared project.
    std::map<std::string, std::string> content_of;  // orig -> hash of its clip
    std::set<std::string> originals;                // hashes of every file that must survive
    std::map<std::string, std::string> name_of;     // hash -> a name, for messages
    std::set<std::string> top_level;                // clips at the top of the source folder
    json before;                                     // the board before the operation
    std::vector<json> after;                         // boards after runs to the end
};

// Fills the comparison fields of `c` from the prepared layout at `l`.
void take_originals(OpCase& c, const Layout& l);

// The board as the user arranged it: groups (name, note, prompt, clips) and
// each listed clip's tag, prompt and cover frame.
json board_of(const json& state);

// The state file of a layout's project, parsed leniently as the application
// reads it; null when it is missing or unreadable.
json read_state(const Layout& l, const std::string& pid);

// One broken promise found after a run.
struct Violation {
    std::string kind;
    std::string detail;
};

// What the files of `l` must show after any run of `c`, finished or not.
std::vector<Violation> check_files(const OpCase& c, const Layout& l);

// The records of unfinished operations in the project folder.
std::vector<std::string> pending_records(const Layout& l, const std::string& pid);

// Files that only an operation under way may leave: temporary names of
// atomic writes and copies, records of unfinished operations, folders set
// aside by a rebuild.
std::vector<std::string> leftovers(const Layout& l, const std::string& pid);

// A message meant for the user: not empty, in Chinese, no raw library text.
bool clear_message(const std::string& text);

}  // namespace ostrel::crash
