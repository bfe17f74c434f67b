#pragma once
// What every use case works over, built once in the server's Mount and shared read-only, and
// what one attempt tells about itself.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/tally.hpp"
#include "audit/audit.hpp"
#include "authn/service.hpp"
#include "config/config.hpp"
#include "invite/store.hpp"
#include "logging/logger.hpp"
#include "ratelimit/limiter.hpp"
#include "session/store.hpp"
#include "totp/pending.hpp"
#include "totp/store.hpp"
#include "totp/used_codes.hpp"
#include "user/store.hpp"

namespace kivaro::account {

// Stores, the limiter and the relying party are handles over the pool or the client: copies
// share one state.
struct Deps {
  authn::Service authn;
  user::Store users;
  invite::Store invites;
  totp::Store totp;
  totp::UsedCodes usedCodes;
  totp::Pending pendingTOTP;  // an app being set up by a signed-in person
  session::Store sessions;
  ratelimit::Limiter limiter;
  audit::Logger audit;
  config::Config cfg;
  logging::Logger log;
  Tally tally = {};  // counts nothing with metrics off
  // The stores' pool, for a step that sends their statements in one batch (account/batch.hpp).
  const postgres::Pool* db = nullptr;
};

// Who is asking.
struct ClientInfo {
  // The address as session rows and audit rows keep it (KIVARO_AUDIT_ADDRESSES), and as the use
  // cases name it.
  std::string IP;
  std::string UserAgent;
  // The address itself, for rate-limit keys alone: never stored.
  std::string RealIP{};
};

// One request's attempt. The use case fills in what a refusal concerns as it learns it, so the
// caller can write the refusal's audit row.
struct Attempt {
  Context ctx;
  ClientInfo client;
  std::int64_t userID = 0;                // 0 until an account is known
  std::chrono::seconds retryAfter{0};     // with ErrRateLimited and ErrAccountRateLimited
  bool firstRefusal = false;              // with those: the budget's first refusal in its window
  std::string credentialID{};             // raw; the assertion's credential once it parsed
  // The session the request's verified cookie names, or empty: a sign-in ends it.
  std::string carriedSession{};
};

// Writes one audit row for `at`'s client.
void Record(const Deps& d, const Attempt& at, std::string_view type, std::int64_t userID, bool ok,
            std::string detail);

}  // namespace kivaro::account
