#pragma once
// Enrolment from an invitation: passkeys, or an authenticator app, until the account is active.
#include <cstdint>
#include <string>
#include <string_view>

#include "account/activation.hpp"
#include "account/ceremony.hpp"
#include "account/deps.hpp"

namespace kivaro::account {

struct PasskeyEnrolmentBegun {
  std::int64_t userID = 0;
  Begun ceremony;
};
// Refusals: those of FindOrCreateInvited.
[[nodiscard]] Result<PasskeyEnrolmentBegun> BeginPasskeyEnrolment(const Deps& d, Attempt& at,
                                                                  std::string_view email,
                                                                  std::string_view inviteToken);

struct Enrolled {
  std::int64_t userID = 0;
  Enrolment enrolment;
};
// `response` is the browser's credential as JSON text. Refusals: ErrUnknownTransaction (charged
// to the address, see UnknownCeremony), ErrRateLimited, ErrMalformedCredential,
// ErrCredentialRejected, those of ContinuesEnrolment (of RecoveryLinkFor for a recovery's ceremony).
[[nodiscard]] Result<Enrolled> FinishPasskeyEnrolment(const Deps& d, Attempt& at,
                                                      std::string_view txnID,
                                                      std::string_view response,
                                                      std::string_view inviteToken);

struct CodeEnrolmentBegun {
  std::int64_t userID = 0;
  std::string secret;     // base32, for typing in
  std::string qrDataURI;  // the same as a QR code image
};
// Stores a new secret, replacing an unfinished one. Refusals: those of FindOrCreateInvited.
[[nodiscard]] Result<CodeEnrolmentBegun> BeginCodeEnrolment(const Deps& d, Attempt& at,
                                                            std::string_view email,
                                                            std::string_view inviteToken);

// Every attempt is charged to the code budgets before the account is looked up; the right code
// is used up as a sign-in uses it. Only a pending account finishes, or an active or disabled one
// with a recovery link. Refusals: ErrNoSecret (no account, or nothing begun), ErrAccountDisabled,
// ErrAlreadyActive, ErrRateLimited, ErrAccountRateLimited, ErrUnavailable, ErrInvalidCode; with
// a recovery link, those of FinishCodeRecovery.
[[nodiscard]] Result<Enrolled> FinishCodeEnrolment(const Deps& d, Attempt& at,
                                                   std::string_view email, std::string_view code,
                                                   std::string_view inviteToken);

}  // namespace kivaro::account
