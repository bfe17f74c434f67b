#include "account/activity.hpp"

#include <charconv>

#include "account/batch.hpp"
#include "audit/audit.hpp"
#include "audit/trail.hpp"
#include "user/store.hpp"

namespace kivaro::account {

namespace {

// What the page shows of each event type, by whether it went through. Everything else stays out:
// a passkey sign-in's begin (its finish says the same), the steps of an enrolment that added no
// method, and the person's own refused changes (they saw those refused as they made them).
struct Shown {
  std::string_view type;
  bool ok;
  std::string_view kind;  // refined by the detail in entryOf where one type means several
};
constexpr Shown kShown[] = {
    {audit::TypeLoginFinish, true, ActivitySignedIn},
    {audit::TypeLoginFinish, false, ActivitySignInRefused},
    {audit::TypeLoginBegin, false, ActivitySignInRefused},
    {audit::TypeLogout, true, ActivitySignedOut},
    {audit::TypeSessionRevoke, true, ActivitySessionsEnded},
    {audit::TypePasskeyAdd, true, ActivityPasskeyAdded},
    {audit::TypeRegisterFinish, true, ActivityPasskeyAdded},
    {audit::TypePasskeyRename, true, ActivityPasskeyRenamed},
    {audit::TypePasskeyRemove, true, ActivityPasskeyRemoved},
    {audit::TypeTOTPAdd, true, ActivityAppSetUp},
    {audit::TypeTOTPRemove, true, ActivityAppRemoved},
    {audit::TypeRecoveryFinish, true, ActivityRecovered},
};

struct ShownTypes {
  std::vector<std::string> ok, refused;
};

ShownTypes shownTypes() {
  ShownTypes out;
  for (const auto& s : kShown) (s.ok ? out.ok : out.refused).emplace_back(s.type);
  return out;
}

std::string_view refusedReason(std::string_view detail) {
  if (detail == audit::DetailTOTPCodeInvalid) return RefusedInvalidCode;
  if (audit::IsRateLimited(detail)) return RefusedRateLimited;
  for (auto passkey : {audit::DetailAssertionVerificationFailed, audit::DetailMalformedAssertion,
                       audit::DetailUnknownCredential, audit::DetailUserHandleNotFound})
    if (detail == passkey) return RefusedPasskeyFailed;
  return RefusedOther;
}

ActivityEntry entryOf(std::string_view kind, audit::Recorded& e) {
  ActivityEntry out{.kind = kind, .at = e.CreatedAt, .ok = e.OK, .ip = std::move(e.IP),
                    .userAgent = std::move(e.UserAgent)};
  const std::string_view detail = e.Detail;
  if (kind == ActivitySignedIn) {
    out.method = detail == audit::DetailTOTPLoginSuccess ? MethodCode : MethodPasskey;
  } else if (kind == ActivitySignInRefused) {
    out.reason = refusedReason(detail);
    if (out.reason == RefusedInvalidCode) out.method = MethodCode;
    if (out.reason == RefusedPasskeyFailed) out.method = MethodPasskey;
  } else if (kind == ActivitySessionsEnded) {
    // The number of sessions the change ended is the event's whole detail.
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(detail.data(), detail.data() + detail.size(), n);
    if (ec == std::errc() && end == detail.data() + detail.size()) out.count = n;
  } else if (kind == ActivityRecovered) {
    // A recovery added either a passkey or an app; the detail says which.
    out.method = audit::IsTOTPVerified(detail) ? MethodCode : MethodPasskey;
  } else if (e.Type == audit::TypeRegisterFinish) {
    // So did each step of an enrolment.
    if (audit::IsTOTPVerified(detail)) out.kind = ActivityAppSetUp;
  } else if (kind == ActivityAppSetUp && detail == audit::DetailTOTPReplaced) {
    out.kind = ActivityAppReplaced;
  }
  return out;
}

std::string_view kindOf(const audit::Recorded& e) {
  for (const auto& s : kShown)
    if (s.type == e.Type && s.ok == e.OK) return s.kind;
  return {};
}

}  // namespace

Result<Activity> ViewActivity(const Deps& d, Attempt& at, const session::Session& s,
                              bool looked) {
  at.userID = s.UserID;
  static const ShownTypes shown = shownTypes();
  const auto answers =
      Read(d, at, {user::Store::ActivitySeenStatement(s.UserID),
                   audit::OwnStatement(s.UserID, shown.ok, shown.refused, ActivityShown)});
  auto seen = user::Store::ActivitySeenFrom(answers[0]);
  if (!seen) {
    d.log.Error("activity: user lookup failed", {{"error", seen.error()}, {"user_id", s.UserID}});
    return Wrap(seen.error(), "get activity seen");
  }
  auto trail = audit::RecordedFrom(answers[1]);
  if (!trail) {
    d.log.Error("activity: list failed", {{"error", trail.error()}, {"user_id", s.UserID}});
    return Wrap(trail.error(), "list activity");
  }

  // Counted in the transaction that records the look: when the count fails, the look stays
  // unrecorded and the notice still due. Every refusal shown is a refused sign-in; the count may
  // take in one too new to be listed.
  Writes w(d, at);
  if (looked)
    w.AddBestEffort(user::Store::SeeActivityStatement(s.UserID), "see activity",
                    [&d](const Error& e) {
                      d.log.Warn("activity: recording the look failed", {{"error", e}});
                    });
  const auto counted = w.Add(audit::RefusedSinceStatement(s.UserID, shown.refused, *seen),
                             "count refused sign-ins", [&d](const Error& e) {
                               d.log.Error("activity: count failed", {{"error", e}});
                             });
  auto sent = w.Send();
  if (!sent) return std::unexpected(sent.error());
  auto refused = audit::CountFrom((*sent)[counted]);
  if (!refused) return std::unexpected(refused.error());

  Activity out{.events = {}, .seenBefore = *seen, .refusedSince = *refused};
  out.events.reserve(trail->size());
  for (auto& e : *trail)
    if (const auto kind = kindOf(e); !kind.empty()) out.events.push_back(entryOf(kind, e));
  return out;
}

}  // namespace kivaro::account
