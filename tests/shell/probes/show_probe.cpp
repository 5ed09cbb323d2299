// Shows a folder (or, with --select, selects a file) in the file manager as
// the application does, and exits 0 when that was done, 3 when no file
// manager could be asked. The tests of the desktop's file manager run it
// with an environment of their own (session bus, desktop entries), so that
// each case meets the desktop afresh.
#include <cstring>

#include "webgui/shell/platform.hpp"

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--select") == 0) return ostrel::platform::select_file(argv[2]) ? 0 : 3;
    if (argc == 2) return ostrel::platform::show_folder(argv[1]) ? 0 : 3;
    return 2;
}
