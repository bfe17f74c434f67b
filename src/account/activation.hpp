#pragma once
// What follows a stored factor: the invitation spent, the factors counted, the account activated
// once they reach the threshold.
#include <cstdint>
#include <functional>
#include <string_view>

#include "account/batch.hpp"
#include "account/deps.hpp"
#include "logging/logger.hpp"
#include "user/user.hpp"

namespace kivaro::account {

struct Enrolment {
  std::int64_t enrolled = 0;  // factors after this step
  std::string_view status;    // user::StatusActive or user::StatusPending
};

// Factors an active account needs, MinCredentialsForActive but never below one: what activates
// an account, and what removing a factor must leave.
std::int64_t RequiredFactors(const config::Config& cfg);

// Stores the step's factor, already added to `w`, in one transaction with the account's own
// invitation spent (`inviteToken`, from the body, only for an account with none recorded) and the
// factors counted after it; then, in a second transaction, the account activated when they reach
// the threshold, with the step's audit event, which `record` adds for the enrolment it is given.
// `totpJustVerified` counts the app without asking the database. `area` starts the log lines,
// and a role that could not be granted is logged at `roleFailure`. Internal failures only.
[[nodiscard]] Result<Enrolment> CountAndActivate(
    Writes& w, const Deps& d, const Attempt& at, const user::User& u, std::string_view inviteToken,
    bool totpJustVerified, std::string_view area, logging::Level roleFailure,
    const std::function<void(Writes&, const Enrolment&)>& record);

}  // namespace kivaro::account
