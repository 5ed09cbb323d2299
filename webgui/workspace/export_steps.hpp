#pragma once
// The steps that the incremental export and the full rebuild of the library
// folder share: reading the board's text, checking planned destinations,
// the journal of an export under way, carrying out and undoing a plan.
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "webgui/shell/backend.hpp"
#include "webgui/workspace/file_safety.hpp"

namespace ostrel::exporting {

inline constexpr const char* NOTE_FILE = "备注.txt";
inline constexpr const char* PROMPT_FILE = "提示词.txt";
inline constexpr const char* SHEET_FILE = "素材提示词.txt";
// The key under which an export of picks only gives a kept clip its place
// in the whole group (never sent by the page).
inline constexpr const char* ORDER_KEY = " order";

// `s` without white space (as Unicode counts it) at either end.
std::string trim_space(const std::string& s);
// The string member `key` of `obj`, if it is one.
std::optional<std::string> text_member(const json& obj, const char* key);
bool file_exists(const fs::path& p);
// `p` lies inside `dir`, judged on the path text alone.
bool is_inside(const fs::path& p, const fs::path& dir);
// A path whose every name fits, and which is not too long as a whole.
std::optional<std::string> path_problem(const fs::path& p);
// The first problem of a planned destination, if any.
std::optional<std::string> plan_problem(const ExportPlan& plan);
// Why the plan must not be carried out because it would write or move
// through a link that leads elsewhere: a library folder that leads out of
// the source folder, a folder in the library that leads out of it (unless
// `fresh_output`: the plan is for a new tree), a clip to move (in move
// mode) whose folder lies outside the source folder. Names the folder.
std::optional<std::string> link_problem(const Backend& b, const ExportPlan& plan, const std::string& mode,
                                        bool fresh_output);
// The same for the library folder alone.
std::optional<std::string> library_link_problem(const Backend& b, const fs::path& lib);
// ---- the export's own text files (export_texts.cpp) ----
// The digests of the texts the export wrote, by place (relative to the
// source folder), as kept in the project folder.
json text_ledger(const Backend& b);
// Whether `file` is a text file the export wrote (by the ledger, or for a
// prompt sheet and the list by its form): only such a file is replaced.
bool own_text_file(const Backend& b, const json& ledger, const fs::path& file);
// Moves each text write whose place `users` says holds a file of the
// user's to the next name free of such files ("备注_2.txt").
void place_texts(ExportPlan& plan, const std::function<bool(const fs::path&)>& users);
// place_texts for an export into the library as it is on the disk.
void plan_own_texts(const Backend& b, ExportPlan& plan);
// Writes the plan's texts into the ledger, before they are written.
void record_texts(const Backend& b, const ExportPlan& plan);

// Why the board could not be saved before an export.
std::string saving_failure(const std::exception& e);

struct ExportCancelled : std::runtime_error {
    ExportCancelled() : std::runtime_error("已取消") {}
};

// The records an export keeps in the project folder while it runs: its plan,
// written before the first file moves, and its steps as they are done. The
// next opening of the project finds them when the export was cut short (a
// crash, a power cut) and finishes or undoes it. They go once the files and
// the state file agree again; `keep` leaves them for the next opening to
// set right what this run could not.
//
// A full rebuild also keeps the state file as it was when it began (put back
// when the rebuild is undone), and writes down the digest of the final state
// file before writing it, so that the next opening can tell whether it was
// written.
class ExportJournal {
public:
    ExportJournal(const fs::path& proj, const json& intent, const std::optional<std::string>& state_before = {});
    ~ExportJournal();
    ExportJournal(const ExportJournal&) = delete;
    ExportJournal& operator=(const ExportJournal&) = delete;
    void done(const std::string& step) { log_->done(step); }
    void keep() { keep_ = true; }

private:
    void remove_all();

    fs::path proj_;
    std::optional<ws::StepLog> log_;
    bool keep_ = false;
};

// A path as the records of unfinished operations hold it: relative to the
// source folder, so that they stay right however the folder is named then.
std::string source_rel(const Backend& b, const fs::path& p);
// What an export writes down before it starts: its kind and mode, the
// library folder, every file action with its clip, and where its text files go.
json export_intent(const Backend& b, const std::string& kind, const std::string& mode, const ExportPlan& plan);
// Carries out the plan's file actions, then its text files; `done` counts
// the file actions carried out, each written down in `journal` as it is
// done. Cancels between files.
void run_plan(Backend& b, const ExportPlan& plan, const std::string& mode, size_t& done, ExportJournal& journal);
// The folders whose entries the plan changed, flushed to the disk before the
// state file names the files in them.
void sync_plan_folders(const ExportPlan& plan, const std::string& mode);
// The records of relinks [from, to) follow their files: committed, no longer
// new, `rel` naming the file in the library folder.
void relink_records(Backend& b, const ExportPlan& plan, size_t from, size_t to);
// Undoes the first `count` file actions, last first: moved files go back,
// copies are removed. Returns the actions whose file could not be moved back.
std::vector<size_t> undo_actions(const ExportPlan& plan, size_t count, const std::string& mode);

// The board as an export of picks only sees it: in a group that has picked
// clips the others are left out, except, in an incremental export, those
// already in the library (they stay there, so they stay listed).
json picks_only(const json& groups, const json& meta, bool keep_exported);
// The board without the second and further byte-identical copies of a clip
// ("完全相同", by content hash) that are not in the library yet: each set is
// exported once, as the copy already in the library or else the first on
// the board; the others stay where they are. `left_out` lists them, each
// {"orig", "same_as"}. Kept clips keep the numbers of their places.
json without_copies(const json& groups, const json& meta, json& left_out);
// The plan with the list of what went where at the library's top.
ExportPlan plan_with_list(Backend& b, const json& groups, bool only_new,
                          const std::map<std::string, fs::path>& overrides, bool fresh_output);

}  // namespace ostrel::exporting
