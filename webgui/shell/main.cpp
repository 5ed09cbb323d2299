// Entry point: `ostrel group ...` runs the engine's front end; otherwise the
// desktop application starts.
#include <cstring>

#include "cli/group.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "group") == 0)
        return ostrel::cli::run_group_command(argc - 1, argv + 1);
    return 0;
}
