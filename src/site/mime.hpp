#pragma once
// Content types of static files: by extension first, else from the file's first bytes.
#include <string>
#include <string_view>

namespace kivaro::site {

// The type for a file name's extension (letter case ignored), or empty when it is not known.
std::string_view typeByExtension(std::string_view name);

// How many leading bytes sniffContentType looks at.
inline constexpr std::size_t kSniffLen = 512;
// A type for content of unknown kind, by the signatures browsers recognise; text without binary
// bytes is "text/plain; charset=utf-8", anything else "application/octet-stream".
std::string_view sniffContentType(std::string_view head);

}  // namespace kivaro::site
