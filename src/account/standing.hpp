#pragma once
// Whether an account may take a sign-in or set-up step at all, whatever its sign-in methods.
#include "common/error.hpp"
#include "user/user.hpp"

namespace kivaro::account {

// ErrAccountDisabled for an account the operator disabled. Every step asks as soon as it knows
// the account, before anything is issued (a code step has paid for its attempt already, before
// it looked the account up); only a recovery link passes it by.
[[nodiscard]] Status Admitted(const user::User& u);

}  // namespace kivaro::account
