#include "cli/group.hpp"

#include <cstdio>

namespace ostrel::cli {
int run_group_command(int, char**) {
    std::fputs("ostrel group: 未实现\n", stderr);
    return 2;
}
}  // namespace ostrel::cli
