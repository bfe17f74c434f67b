#pragma once
// Opening a file of the content directory so that its name cannot lead out of it.
#include <string>
#include <string_view>

namespace kivaro::site {

// Opens `rel`, a path relative to `dir`, read-only and non-blocking. Symbolic links are followed
// only while they stay beneath `dir` (openat2 with RESOLVE_BENEATH; where the kernel lacks it,
// the opened file's real path is checked instead). A descriptor, or -1 with errno set (EXDEV
// for a name that leads out).
int openBeneath(const std::string& dir, std::string_view rel);

}  // namespace kivaro::site
