/*
 * Keeps each user's sealed authenticator secret in PostgreSQL, with its verified flag and its
 * count of wrong codes. Secrets are sealed before they become statement parameters and opened
 * after their row is read. Several operations are split into a function that builds the statement
 * and one that reads its rows, so a caller can send the statement in a batch of its own and still
 * have the answer interpreted here.
 */
#include "totp/store.hpp"

#include "totp/cipher.hpp"

namespace kivaro::totp {
namespace {

using postgres::Param;

// On conflict `failures` is left as it was, so storing a new secret does not clear the count of
// wrong codes.
constexpr std::string_view kCreateOrUpdate =
    "INSERT INTO totp_secrets (user_id, secret, verified) VALUES ($1, $2, false) "
    "ON CONFLICT (user_id) DO UPDATE SET secret = EXCLUDED.secret, verified = false, "
    "created_at = now()";
constexpr std::string_view kMarkVerified =
    "UPDATE totp_secrets SET verified = true WHERE user_id = $1";
constexpr std::string_view kGetSecret = "SELECT secret FROM totp_secrets WHERE user_id = $1";
// The inner join yields no row for an unknown address and for an account without an app alike;
// AppFrom answers ErrNotFound to both.
constexpr std::string_view kAppByEmail =
    "SELECT t.user_id, t.secret, t.verified, t.failures FROM totp_secrets t "
    "JOIN users u ON u.id = t.user_id "
    "WHERE u.email = $1";
constexpr std::string_view kCountFailure =
    "UPDATE totp_secrets SET failures = failures + 1 WHERE user_id = $1 RETURNING failures";
// Touches no row when there is nothing to clear, so a sign-in costs no write then.
constexpr std::string_view kResetFailures =
    "UPDATE totp_secrets SET failures = 0 WHERE user_id = $1 AND failures <> 0";
constexpr std::string_view kFailures = "SELECT failures FROM totp_secrets WHERE user_id = $1";
constexpr std::string_view kHasVerified = "SELECT verified FROM totp_secrets WHERE user_id = $1";
constexpr std::string_view kReplaceVerified =
    "INSERT INTO totp_secrets (user_id, secret, verified) VALUES ($1, $2, true) "
    "ON CONFLICT (user_id) DO UPDATE SET secret = EXCLUDED.secret, verified = true, "
    "created_at = now()";
// Answers the app it deleted; whether there was one is HasVerified's statement, read before it in
// the same batch. An unverified app is no factor, so removing it takes none away.
constexpr std::string_view kRemove =
    "DELETE FROM totp_secrets WHERE user_id = $1 AND (NOT verified OR "
    "(SELECT count(*) FROM webauthn_credentials WHERE user_id = $1) >= $2) RETURNING user_id";

}  // namespace

Status Store::CreateOrUpdate(const Context& ctx, std::int64_t userID,
                             std::string_view secret) const {
  auto sealed = seal(key_, userID, secret);
  if (!sealed) return Up(sealed);
  auto n = pool_->Exec(kCreateOrUpdate, {Param::Int(userID), Param::Text(*sealed)}, ctx);
  if (!n) return Up(n);
  return {};
}

Status Store::MarkVerified(const Context& ctx, std::int64_t userID) const {
  const auto st = MarkVerifiedStatement(userID);
  auto n = pool_->Exec(st.sql, st.params, ctx);
  if (!n) return Up(n);
  return {};
}

postgres::Statement Store::MarkVerifiedStatement(std::int64_t userID) {
  return {kMarkVerified, {Param::Int(userID)}};
}

Result<std::string> Store::GetSecret(const Context& ctx, std::int64_t userID) const {
  auto row = pool_->QueryRow(kGetSecret, {Param::Int(userID)}, ctx);
  if (!row) return Up(row);
  // Two layers: the outer Result carries a failed query, the inner value is empty when the query
  // ran and found no row.
  if (!*row) return Unexpected(ErrNotFound);
  std::string stored;
  if (auto ok = (*row)->Scan(stored); !ok) return Up(ok);
  return open(key_, userID, stored);
}

Result<bool> Store::HasVerified(const Context& ctx, std::int64_t userID) const {
  const auto st = HasVerifiedStatement(userID);
  return HasVerifiedFrom(pool_->Query(st.sql, st.params, ctx));
}

postgres::Statement Store::HasVerifiedStatement(std::int64_t userID) {
  return {kHasVerified, {Param::Int(userID)}};
}

Result<bool> Store::HasVerifiedFrom(const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return Up(rows);
  if (rows->empty()) return Unexpected(ErrNotFound);
  bool verified = false;
  if (auto ok = rows->front().Scan(verified); !ok) return Up(ok);
  return verified;
}

// The key is compared with `u.email` exactly as given; nothing here normalises it.
postgres::Statement Store::AppByEmailStatement(std::string_view key) {
  return {kAppByEmail, {Param::Text(key)}};
}

Result<Store::App> Store::AppFrom(const Result<std::vector<postgres::Row>>& rows,
                                  std::int64_t userID) const {
  if (!rows) return Up(rows);
  if (rows->empty()) return Unexpected(ErrNotFound);
  std::int64_t owner = 0;
  std::string stored;
  App app;
  // Columns are read by position, so this order must follow the select list of kAppByEmail.
  if (auto ok = rows->front().Scan(owner, stored, app.verified, app.failures); !ok) return Up(ok);
  // The address may have changed hands between the reads of one batch; a secret is only ever
  // opened for the account it was sealed for.
  if (owner != userID) return Unexpected(ErrNotFound);
  auto secret = open(key_, userID, stored);
  if (!secret) return Up(secret);
  app.secret = std::move(*secret);
  return app;
}

postgres::Statement Store::CountFailureStatement(std::int64_t userID) {
  return {kCountFailure, {Param::Int(userID)}};
}

postgres::Statement Store::ResetFailuresStatement(std::int64_t userID) {
  return {kResetFailures, {Param::Int(userID)}};
}

// Reads the single column that both kCountFailure and kFailures answer. ResetFailuresStatement has
// no RETURNING, so its result does not belong here: it would read as ErrNotFound even after
// clearing a count.
Result<std::int64_t> Store::FailuresFrom(const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return Up(rows);
  if (rows->empty()) return Unexpected(ErrNotFound);
  std::int64_t failures = 0;
  if (auto ok = rows->front().Scan(failures); !ok) return Up(ok);
  return failures;
}

Result<std::int64_t> Store::Failures(const Context& ctx, std::int64_t userID) const {
  return FailuresFrom(pool_->Query(kFailures, {Param::Int(userID)}, ctx));
}

Result<bool> Store::ResetFailures(const Context& ctx, std::int64_t userID) const {
  const auto st = ResetFailuresStatement(userID);
  auto n = pool_->Exec(st.sql, st.params, ctx);
  if (!n) return Up(n);
  // Zero rows means that the count was already 0 or that the user has no app; the two are not told
  // apart.
  return *n > 0;
}

Status Store::ReplaceVerified(const Context& ctx, std::int64_t userID,
                              std::string_view secret) const {
  auto st = ReplaceVerifiedStatement(userID, secret);
  if (!st) return std::unexpected(st.error());
  auto n = pool_->Exec(st->sql, st->params, ctx);
  if (!n) return std::unexpected(n.error());
  return {};
}

// Not static like the other builders, because it seals with key_. A sealing failure comes back
// before anything reaches the database.
Result<postgres::Statement> Store::ReplaceVerifiedStatement(std::int64_t userID,
                                                            std::string_view secret) const {
  auto sealed = seal(key_, userID, secret);
  if (!sealed) return std::unexpected(sealed.error());
  return postgres::Statement{kReplaceVerified, {Param::Int(userID), Param::Text(*sealed)}};
}

// With `minFactors` 2, a verified app beside one passkey stays (1 >= 2 is false) and beside two it
// is deleted. With 0 the passkey test always holds.
postgres::Statement Store::RemoveStatement(std::int64_t userID, std::int64_t minFactors) {
  return {kRemove, {Param::Int(userID), Param::Int(minFactors)}};
}

// `found` must come from HasVerifiedStatement run before the delete; run after it, a successful
// removal would read as ErrNotFound. It is also checked first, since `removed` is empty both when
// there was no app and when the app had to stay.
Status Store::RemovedFrom(const Result<std::vector<postgres::Row>>& found,
                          const Result<std::vector<postgres::Row>>& removed) {
  if (!found) return std::unexpected(found.error());
  if (!removed) return std::unexpected(removed.error());
  if (found->empty()) return Unexpected(ErrNotFound);
  if (removed->empty()) return Unexpected(ErrLastFactor);
  return {};
}

}  // namespace kivaro::totp
