#pragma once
// The session a successful sign-in ends in.
#include <cstdint>
#include <string_view>

#include "account/deps.hpp"
#include "session/session.hpp"

namespace kivaro::account {

// Stores a new session row for `userID`; the caller sets the cookie only after this succeeded,
// so a cookie never names a session that was not stored. A failed insert is logged as
// "<area>: session create failed". Internal failures only.
[[nodiscard]] Result<session::Session> IssueSession(const Deps& d, const Attempt& at,
                                                    std::int64_t userID, std::string_view area);

}  // namespace kivaro::account
