#pragma once
// What the library says of itself beside the clips, kept true between
// exports: the list of what went where ("素材清单.csv") and the groups'
// prompt sheets ("素材提示词.txt") name exactly the clips whose files lie in
// the library, after clips went to the trash or came back from it. And the
// records of clips moved to the trash, so that a clip the user restores
// from the trash comes back with its tag, prompt, pick and group.
#include <string>
#include <vector>

namespace ostrel {

class Backend;

// Writes the list and the prompt sheets of the library folder afresh from
// the board and the records, as the next incremental export would write
// them for the clips already exported; a group folder's sheet that has no
// entry left goes. Nothing when there is no library folder. Throws on a
// failure to write.
void refresh_library_texts(Backend& b);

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
