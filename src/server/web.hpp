#pragma once
// The built-in pages, compiled into the program from web/ at build time.
#include <optional>
#include <string_view>

namespace kivaro::server::web {

// The bytes of "web/<name>", or nullopt when no such page was built in.
std::optional<std::string_view> File(std::string_view name);

}  // namespace kivaro::server::web
