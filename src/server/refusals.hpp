#pragma once
// The one place a refusal becomes an answer: its status, its exact text and the detail of the
// audit row it leaves.
#include <string_view>

#include "account/deps.hpp"
#include "account/invited.hpp"
#include "common/error.hpp"
#include "http/response.hpp"

namespace kivaro::server {

// What a handler could not decode; refused like the use cases' refusals.
inline constexpr Sentinel ErrInvalidBody{"invalid body"};
inline constexpr Sentinel ErrEmailRequired{"email is required"};
inline constexpr Sentinel ErrCeremonyFieldsRequired{"txn_id and response are required"};
inline constexpr Sentinel ErrCodeFieldsRequired{"email and code are required"};
inline constexpr Sentinel ErrCodeRequired{"code is required"};

struct Answer {
  int status;
  std::string_view text;
  std::string_view detail;  // the audit row's detail; empty: the refusal leaves no row
  // {"credential_id", "error"} in JSON instead of plain text, so the page can tell the browser
  // which passkey this site does not know.
  bool names_credential = false;
};

// The answer to `e` on a route that enrols or signs in with `m`: 500 "internal server error"
// for anything not in the table, whose cause the use case has logged.
Answer Refusal(const Error& e, account::Method m);

// Writes Refusal(e, m) and, when it has a detail and `auditType` is not empty, the audit row for
// `at` (a spent budget: "Retry-After" and the wait in the detail, the row only for the budget's
// first refusal in its window). A finished sign-in or
// registration step (`auditType` login_finish or register_finish) is counted as refused, or as
// failed when the answer is a 5xx.
void refuse(http::Response& res, const Error& e, account::Method m, const account::Deps& d,
            const account::Attempt& at, std::string_view auditType);

// refuse bound to one request, as its handler's one way out.
struct Refuse {
  http::Response& res;
  account::Method method;
  const account::Deps& d;
  const account::Attempt& at;
  std::string_view auditType;
  void operator()(const Error& e) const { refuse(res, e, method, d, at, auditType); }
};

}  // namespace kivaro::server
