/*
 * Refuses an account whose status is disabled; any other status is admitted.
 */
#include "account/standing.hpp"

#include "account/errors.hpp"

namespace kivaro::account {

Status Admitted(const user::User& u) {
  if (u.Status == user::StatusDisabled) return Unexpected(ErrAccountDisabled);
  return {};
}

}  // namespace kivaro::account
