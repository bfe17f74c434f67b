#pragma once
#include <string>
#include <string_view>

namespace kivaro::session {

// What may be shown or logged of a session: the first 16 hex digits of the SHA-256 of its id.
// The id itself is a bearer secret and never leaves the cookie and the sessions table.
std::string PublicHandle(std::string_view id);

}  // namespace kivaro::session
