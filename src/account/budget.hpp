#pragma once
// The sign-in failure budget of one address and account: secrets are compared only while it
// lasts, and each wrong one is charged to it.
#include <string>
#include <string_view>

#include "account/deps.hpp"
#include "user/user.hpp"

namespace kivaro::account {

// "login:finish:ip:" + client address + ":email:" + the account's stored e-mail.
std::string LoginFinishBucket(const Attempt& at, std::string_view email);

// ErrRateLimited (wait in at.retryAfter) when the budget is spent. `area` starts the log lines
// ("login", "totp login"). Fails open: a Redis outage must not lock every user out.
[[nodiscard]] Status WithinFailureBudget(const Deps& d, Attempt& at, const user::User& u,
                                         std::string_view area);

// Charges one failed sign-in to the budget; a failure to charge is only logged.
void ChargeFailure(const Deps& d, const Attempt& at, std::string_view email,
                   std::string_view area);

}  // namespace kivaro::account
