#pragma once
// The records of clips moved to the trash, kept in the state file
// ("trashed"), so that a clip the user restores from the trash comes back
// with its tag, prompt, pick and group instead of as a new clip.
#include <string>
#include <vector>

namespace ostrel {

class Backend;

// Keeps the records of `origs` (about to leave the project for the trash)
// with their places on the board.
void keep_trashed_records(Backend& b, const std::vector<std::string>& origs);
// Forgets the kept records of `origs` (their files did not go after all).
void forget_trashed_records(Backend& b, const std::vector<std::string>& origs);

// The clips moved to the trash whose files are back where they were (the
// user restored them): each gets its record back, committed when its file
// in the library is back, and its place on the board (beside the clip it
// was next to, else in a group of its old name, else a group of its own).
// Gives their origs.
std::vector<std::string> restore_trashed_clips(Backend& b);

}  // namespace ostrel
