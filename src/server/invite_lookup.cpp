/*
 * Reads one invitation by token without judging expiry or use, so the caller must check both
 * dates.
 */
#include "server/invite_lookup.hpp"

namespace kivaro::server {

namespace {
constexpr std::string_view kFind =
    "SELECT email, expires_at, consumed_at FROM registration_invites WHERE token = $1";
}  // namespace

Result<invite::Invite> findInvite(const postgres::Pool& pool, const Context& ctx,
                                  std::string_view token) {
  auto row = pool.QueryRow(kFind, {postgres::Param::Text(token)}, ctx);
  // The outer test catches a failed query, the inner one an absent row.
  if (!row || !*row) return Unexpected(invite::ErrNotFound);
  auto email = (*row)->Text(0);
  auto expires = (*row)->Time(1);
  auto consumed = (*row)->NullableTime(2);
  // This tests whether consumed_at could be read; a NULL there is a valid, unused invitation.
  if (!email || !expires || !consumed) return Unexpected(invite::ErrNotFound);
  invite::Invite inv;
  inv.Token = std::string(token);
  inv.Email = std::move(*email);
  inv.ExpiresAt = *expires;
  inv.ConsumedAt = *consumed;
  return inv;
}

}  // namespace kivaro::server
