#pragma once
// Registration invitations: the record, its errors, and the rule that decides whether one may
// still be used.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/timefmt.hpp"

namespace kivaro::invite {

// One registration_invites row.
struct Invite {
  std::string Token{};
  std::string Email{};     // as stored; the user store normalises it when the account is made
  std::string Username{};  // as stored
  timefmt::Time CreatedAt{};
  timefmt::Time ExpiresAt{};  // the last instant at which the invitation is accepted
  std::optional<timefmt::Time> ConsumedAt{};  // the instant of first use
  // A recovery link: it adds a sign-in method to the existing account of Email instead of
  // making one (stored as the row's purpose, 'recover').
  bool Recovery = false;
};

// Returned unwrapped; test with Error::is.
inline constexpr Sentinel ErrNotFound{"invite not found"};
inline constexpr Sentinel ErrExpired{"invite expired"};
inline constexpr Sentinel ErrConsumed{"invite already consumed"};

// Consumed first, then expired, against the application's clock `now`: a used invitation is
// reported as used even when it has also expired. Expiry is strict: at ExpiresAt itself the
// invitation is still good.
[[nodiscard]] Status Check(const Invite& inv, timefmt::Time now);

// The answer of the invitation look-up endpoint for an error of Store::Validate: status code and
// the text of its "error" member.
struct LookupError {
  int status;
  std::string_view message;
};
LookupError LookupErrorFor(const Error& err);

}  // namespace kivaro::invite
