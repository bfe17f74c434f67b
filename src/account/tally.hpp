#pragma once
// Finished sign-ins and registration steps by method and outcome, and the sign-in failure
// budgets' refusals: every series resolved once, when the service is wired.
#include <array>

#include "metrics/metrics.hpp"

namespace kivaro::account {

enum class Method;  // account/invited.hpp

// Failed: the service could not judge the attempt (an internal error, a store unavailable).
enum class Outcome { Ok, Refused, Failed };

class Tally {
 public:
  Tally() = default;  // counts nothing
  explicit Tally(const metrics::Registry& counted);

  void SignIn(Method m, Outcome o) const;
  void Registration(Method m, Outcome o) const;
  // A sign-in refused by a spent failure budget: the account's own, across every address, or
  // the one of the client's address.
  void BudgetSpent(bool accountWide) const;

 private:
  using ByMethod = std::array<std::array<metrics::Counter, 3>, 3>;  // [method][outcome]
  ByMethod signIns_{}, registrations_{};
  metrics::Counter addressSpent_, accountSpent_;
};

}  // namespace kivaro::account
