#pragma once
// A person's own trail, for their account page: what was done on the account and which sign-ins
// to it were refused, each as one of a few stable kinds the page puts into words. The events'
// detail texts are written for operators and never leave here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/deps.hpp"
#include "common/timefmt.hpp"
#include "session/session.hpp"

namespace kivaro::account {

// Kinds of activity; the page keys its sentences on these texts.
inline constexpr std::string_view ActivitySignedIn = "signed_in";
inline constexpr std::string_view ActivitySignInRefused = "sign_in_refused";
inline constexpr std::string_view ActivitySignedOut = "signed_out";
inline constexpr std::string_view ActivitySessionsEnded = "sessions_ended";
inline constexpr std::string_view ActivityPasskeyAdded = "passkey_added";
inline constexpr std::string_view ActivityPasskeyRenamed = "passkey_renamed";
inline constexpr std::string_view ActivityPasskeyRemoved = "passkey_removed";
inline constexpr std::string_view ActivityAppSetUp = "app_set_up";
inline constexpr std::string_view ActivityAppReplaced = "app_replaced";
inline constexpr std::string_view ActivityAppRemoved = "app_removed";
inline constexpr std::string_view ActivityRecovered = "account_recovered";

// Sign-in methods, where a kind has one.
inline constexpr std::string_view MethodPasskey = "passkey";
inline constexpr std::string_view MethodCode = "code";

// Why a sign-in was refused, as far as the person can act on it.
inline constexpr std::string_view RefusedInvalidCode = "invalid_code";
inline constexpr std::string_view RefusedPasskeyFailed = "passkey_failed";
inline constexpr std::string_view RefusedRateLimited = "rate_limited";
inline constexpr std::string_view RefusedOther = "other";

// How many events the page shows.
inline constexpr std::int64_t ActivityShown = 50;

struct ActivityEntry {
  std::string_view kind;
  timefmt::Time at{};
  bool ok = false;
  std::string_view method{};            // signed_in, account_recovered, and sign_in_refused
                                        // when the reason tells; else empty
  std::string_view reason{};            // sign_in_refused only
  std::optional<std::int64_t> count{};  // sessions_ended only: how many ended
  std::string ip{};
  std::string userAgent{};
};

struct Activity {
  std::vector<ActivityEntry> events;        // newest first, at most ActivityShown
  std::optional<timefmt::Time> seenBefore;  // the person's previous look; nullopt: none
  std::int64_t refusedSince = 0;            // refused sign-ins after it, listed or not
};

// The person's trail; with `looked`, this read is recorded as their last look. Internal failures
// only.
[[nodiscard]] Result<Activity> ViewActivity(const Deps& d, Attempt& at, const session::Session& s,
                                            bool looked);

}  // namespace kivaro::account
