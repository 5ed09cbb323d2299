#pragma once
// `ostrel group DIR [--threshold T] [--json] [--export OUT --mode copy|move] [--jobs N]`
namespace ostrel::cli {
// argv[0] is "group". Returns the process exit code.
int run_group_command(int argc, char** argv);
}  // namespace ostrel::cli
