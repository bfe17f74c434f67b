#pragma once
// The session a successful sign-in ends in.
#include <cstdint>
#include <string_view>

#include "account/batch.hpp"
#include "account/deps.hpp"
#include "session/session.hpp"

namespace kivaro::account {

// A new session row for `userID`, added to the step's writes `w` with the account's oldest live
// sessions beyond Config::MaxSessions ended; the caller sets the cookie only after they were
// sent, so a cookie never names a session that was not stored. A failed insert is logged as
// "<area>: session create failed". Internal failures only.
[[nodiscard]] Result<session::Session> IssueSession(Writes& w, const Deps& d, const Attempt& at,
                                                    std::int64_t userID, std::string_view area);

// The same, stored at once in a transaction of its own.
[[nodiscard]] Result<session::Session> IssueSession(const Deps& d, const Attempt& at,
                                                    std::int64_t userID, std::string_view area);

}  // namespace kivaro::account
