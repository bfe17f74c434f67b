#pragma once
// The account an invitation enrols: found by its address, or created as the invitation says.
#include <string_view>

#include "account/deps.hpp"
#include "invite/invite.hpp"
#include "user/user.hpp"

namespace kivaro::account {

// How a factor is enrolled or used. Also names the log lines' area. Discoverable: a passkey
// sign-in that names no account before the assertion does.
enum class Method { Passkey, Code, Discoverable };

// The account of `email`, created from the invitation `inviteToken` when there is none (the
// invitation, not what the browser typed, decides the address and name) and bound to it. An
// existing account continues only while it is not active and with the unexpired invitation it is
// bound to (an account bound to none: an unexpired invitation for its address).
// `invitation` is what the caller read for `inviteToken` (RecoveringAccount reads it once).
// Refusals: ErrInviteRequired, ErrInvalidInvite, ErrTaken, ErrAlreadyActive, and the user
// package's username sentinels when the invitation's name is not valid.
[[nodiscard]] Result<user::User> FindOrCreateInvited(const Deps& d, Attempt& at, Method m,
                                                     std::string_view email,
                                                     std::string_view inviteToken,
                                                     const Result<invite::Invite>& invitation);

}  // namespace kivaro::account
