#pragma once
// The benchmark programs' command lines: every argument "--key=value".
#include <optional>
#include <string>
#include <utility>

namespace kivaro::bench {

// The key (without its dashes) and the value of one argument; nullopt for any other shape.
inline std::optional<std::pair<std::string, std::string>> SplitArg(const std::string& arg) {
  const auto eq = arg.find('=');
  if (!arg.starts_with("--") || eq == std::string::npos) return std::nullopt;
  return std::pair{arg.substr(2, eq - 2), arg.substr(eq + 1)};
}

}  // namespace kivaro::bench
