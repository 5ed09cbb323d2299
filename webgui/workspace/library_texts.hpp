#pragma once
// What the library says of itself beside the clips, kept true between
// exports: the list of what went where ("素材清单.csv") and the groups'
// prompt sheets ("素材提示词.txt") name exactly the clips whose files lie in
// the library, after clips went to the trash or came back from it.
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

// Removes what a refresh cut short left of its texts: the temporary files
// of the list and the prompt sheets (".素材清单.csv.tmp-…") in the library
// folder and its group folders. Other files there are the user's and stay.
void remove_unfinished_texts(const Backend& b);

}  // namespace ostrel
