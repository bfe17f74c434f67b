#include "invite/store.hpp"

namespace kivaro::invite {
namespace {

using postgres::Param;

constexpr std::string_view kGet =
    "SELECT token, email, username, created_at, expires_at, consumed_at FROM registration_invites "
    "WHERE token = $1";
constexpr std::string_view kConsume =
    "UPDATE registration_invites SET consumed_at = COALESCE(consumed_at, now()) "
    "WHERE token = $1 AND consumed_at IS NULL";

Result<Invite> scanInvite(const postgres::Row& row) {
  Invite inv;
  if (auto ok = row.Scan(inv.Token, inv.Email, inv.Username, inv.CreatedAt, inv.ExpiresAt,
                         inv.ConsumedAt);
      !ok)
    return Up(ok);
  return inv;
}

}  // namespace

Result<Invite> Store::Validate(const Context& ctx, std::string_view token) const {
  return Validate(ctx, token, timefmt::Now());
}

Result<Invite> Store::Get(const Context& ctx, std::string_view token) const {
  // Every way a row cannot be had reads as "not found": the registration page cannot act on
  // the difference, and a database fault must not be told apart from a wrong token from outside.
  auto row = pool_->QueryRow(kGet, {Param::Text(token)}, ctx);
  if (!row || !*row) return Unexpected(ErrNotFound);
  auto inv = scanInvite(**row);
  if (!inv) return Unexpected(ErrNotFound);
  return std::move(*inv);
}

Result<Invite> Store::Validate(const Context& ctx, std::string_view token,
                               timefmt::Time now) const {
  auto inv = Get(ctx, token);
  if (!inv) return inv;
  if (auto ok = Check(*inv, now); !ok) return Up(ok);
  return inv;
}

Status Store::Consume(const Context& ctx, std::string_view token) const {
  // The guard in the statement, not a read before it, keeps the first consumption's instant
  // when two finish steps race.
  auto n = pool_->Exec(kConsume, {Param::Text(token)}, ctx);
  if (!n) return Up(n, "consume invite");
  return {};
}

}  // namespace kivaro::invite
