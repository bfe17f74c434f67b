#pragma once
// The `kivaro` command line: `serve` (also with no arguments) and the operator's commands. Each
// command reads only the KIVARO_* settings it needs, prints a table (or JSON with --json) on
// standard output and its errors on standard error; exit status 0 on success, 1 on failure,
// 2 on a usage error.
#include <functional>

namespace kivaro::cli {

// `serve` is the service itself, which the command line only starts: it answers the exit status.
int Run(int argc, char** argv, const std::function<int()>& serve);

}  // namespace kivaro::cli
