#include "invite/invite.hpp"

namespace kivaro::invite {

Status Check(const Invite& inv, timefmt::Time now) {
  if (inv.ConsumedAt) return Unexpected(ErrConsumed);
  if (now > inv.ExpiresAt) return Unexpected(ErrExpired);
  return {};
}

LookupError LookupErrorFor(const Error& err) {
  if (err.is(ErrConsumed)) return {410, "this invite has already been used"};
  if (err.is(ErrExpired)) return {410, "this invite has expired"};
  // Unknown tokens and an unreachable database look the same from outside.
  return {404, "invite not found"};
}

}  // namespace kivaro::invite
