#pragma once
// What follows a stored factor: the factors counted, and for an enrolment the invitation spent
// and the account activated once they reach the threshold.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "account/batch.hpp"
#include "account/deps.hpp"
#include "invite/invite.hpp"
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

// Sends `w`, the step's new factor among its writes, as one transaction with the account's
// factors (passkeys and a verified app) counted after them, so that what this step stored is
// always seen. `answers` are those of `w`'s statements, by their indexes. `totpJustVerified`
// counts the app without asking the database. `area` starts the log lines. Internal failures,
// and the answers of `w`'s refusals. A count the database refuses fails the step; `ifCountFails`
// says whether `w`'s writes are stored all the same.
enum class IfCountFails { KeepWrites, UndoWrites };
struct Counted {
  std::int64_t enrolled = 0;
  std::vector<std::vector<postgres::Row>> answers;
};
[[nodiscard]] Result<Counted> SendCounted(Writes& w, const Deps& d, const user::User& u,
                                          bool totpJustVerified, std::string_view area,
                                          IfCountFails ifCountFails);

// Stores the step's factor, already added to `w`, with the account's own invitation spent (for
// an account with none recorded, the body's: `bodyInvite`, what the step read for the body's
// token) and the factors counted (SendCounted); then, in a second transaction, the account
// activated when it is pending and they reach the threshold (an active account's status and
// roles are never touched), with the step's audit event, which `record` adds for
// the enrolment it is given. A role that could not be granted is logged at `roleFailure`. The
// factor and the spent invitation stand when a later write fails. Internal failures only.
[[nodiscard]] Result<Enrolment> CountAndActivate(
    Writes& w, const Deps& d, const Attempt& at, const user::User& u,
    const Result<invite::Invite>& bodyInvite, bool totpJustVerified, std::string_view area,
    logging::Level roleFailure, const std::function<void(Writes&, const Enrolment&)>& record);

}  // namespace kivaro::account
