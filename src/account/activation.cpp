/*
 * Turns a stored factor into an enrolment result in two rounds of writes. CountAndActivate queues
 * the invitation's spending on the caller's batch, and SendCounted adds the counting statements,
 * sends it and reads the answers back by index. The total then decides what goes into a second
 * batch, which also takes whatever the caller's callback adds. The caller must queue its own
 * factor first, since the count sees only what precedes it.
 */
#include "account/activation.hpp"

#include <optional>
#include <string>

namespace kivaro::account {

// A setting of 0 or -3 gives 1, so a pending account without factors never meets the threshold.
std::int64_t RequiredFactors(const config::Config& cfg) {
  return cfg.MinCredentialsForActive < 1 ? 1 : cfg.MinCredentialsForActive;
}

namespace {
// The invitation a finish step spends: the one the account was made from, whatever the body
// named, so that nobody spends another person's invitation by naming it. An account made before
// that was recorded spends the body's invitation only when it is one for its address.
std::string ownInvite(const user::User& u, const Result<invite::Invite>& bodyInvite) {
  if (!u.InviteToken.empty()) return u.InviteToken;
  // A failed lookup is ruled out before the invite is dereferenced. Only the invite's address is
  // normalized here, so the match relies on u.Email being stored in that form already. An empty
  // result means nothing is spent.
  if (!bodyInvite || user::NormalizeEmail(bodyInvite->Email) != u.Email) return {};
  return bodyInvite->Token;
}

}  // namespace

Result<Counted> SendCounted(Writes& w, const Deps& d, const user::User& u, bool totpJustVerified,
                            std::string_view area, IfCountFails ifCountFails) {
  // The callbacks hold their own copy of the text, because a string_view could outlive what it
  // points to.
  const std::string prefix(area);
  auto failed = [&d, prefix](const Error& e) {
    d.log.Error(prefix + ": count credentials failed", {{"error", e.Wrap("count credentials")}});
  };
  const auto st = user::Store::CountCredentialsStatement(u.ID);
  const auto count = ifCountFails == IfCountFails::KeepWrites
                         ? w.AddAfterStored(st, "count credentials", std::move(failed))
                         : w.Add(st, "count credentials", std::move(failed));
  // Stays empty when the app was just verified, so no answer is looked up for it below.
  std::optional<std::size_t> app;
  if (!totpJustVerified)
    app = w.AddBestEffort(totp::Store::HasVerifiedStatement(u.ID), "totp state",
                          [](const Error&) {});
  auto stored = w.Send();
  if (!stored) return std::unexpected(stored.error());
  auto passkeys = user::Store::CountFrom((*stored)[count]);
  if (!passkeys) {
    d.log.Error(prefix + ": count credentials failed", {{"error", passkeys.error()}});
    return Wrap(passkeys.error(), "count credentials");
  }
  bool hasTOTP = totpJustVerified;
  if (app) {
    // A missing or unreadable app row simply adds no factor.
    auto verified = totp::Store::HasVerifiedFrom((*stored)[*app]);
    hasTOTP = verified && *verified;
  }
  // Two passkeys and a verified app give 3. The answers are moved out last, once both counts have
  // been read from them.
  return Counted{.enrolled = *passkeys + (hasTOTP ? 1 : 0), .answers = std::move(*stored)};
}

Result<Enrolment> CountAndActivate(Writes& w, const Deps& d, const Attempt& at,
                                   const user::User& u, const Result<invite::Invite>& bodyInvite,
                                   bool totpJustVerified, std::string_view area,
                                   logging::Level roleFailure,
                                   const std::function<void(Writes&, const Enrolment&)>& record) {
  const std::string prefix(area);
  if (const auto token = ownInvite(u, bodyInvite); !token.empty())
    w.AddBestEffort(invite::Store::ConsumeStatement(token), "consume invite",
                    [&d, prefix](const Error& e) {
                      d.log.Warn(prefix + ": consume invite failed",
                                 {{"error", e.Wrap("consume invite")}});
                    });
  auto counted = SendCounted(w, d, u, totpJustVerified, area, IfCountFails::KeepWrites);
  if (!counted) return std::unexpected(counted.error());
  // An account that is neither active nor pending keeps this status, whatever its count.
  Enrolment out{.enrolled = counted->enrolled, .status = user::StatusPending};
  // A separate batch, because whether to activate depends on a count known only after the first
  // was sent.
  Writes then(d, at);
  // Only a pending account is activated: an active one keeps its roles as the operator left them.
  if (u.Status == user::StatusActive) {
    out.status = user::StatusActive;
  } else if (u.Status == user::StatusPending && out.enrolled >= RequiredFactors(d.cfg)) {
    then.Add(user::Store::SetStatusStatement(u.ID, user::StatusActive), "set status",
             [&d, prefix](const Error& e) {
               d.log.Error(prefix + ": set status failed", {{"error", e.Wrap("set status")}});
             });
    then.AddBestEffort(user::Store::AssignRoleStatement(u.ID, user::ServiceRole), "assign role",
             [&d, prefix, roleFailure](const Error& e) {
               d.log.Log(roleFailure, prefix + ": assign player role failed",
                         {{"error", e.Wrap("assign role")}});
             });
    out.status = user::StatusActive;
  }
  // Called once the status is final, whether or not the account was activated, and before the send
  // so that its writes join this batch.
  record(then, out);
  if (auto sent = then.Send(); !sent) return std::unexpected(sent.error());
  return out;
}

}  // namespace kivaro::account
