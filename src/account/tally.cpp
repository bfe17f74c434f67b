/*
 * Looks up the counter for each pairing of method and outcome once, in the constructor, and keeps
 * them in tables indexed by the enum values, so that counting is two index steps and an increment.
 * The name lists drive the fill; a pair it skips keeps its default counter.
 */
#include "account/tally.hpp"

#include <string_view>

#include "account/invited.hpp"

namespace kivaro::account {

namespace {

constexpr std::array<std::pair<Method, std::string_view>, 3> kMethods{
    {{Method::Passkey, "passkey"}, {Method::Discoverable, "discoverable"}, {Method::Code, "code"}}};
constexpr std::array<std::pair<Outcome, std::string_view>, 3> kOutcomes{
    {{Outcome::Ok, "ok"}, {Outcome::Refused, "refused"}, {Outcome::Failed, "failed"}}};

// The enum value is the index, so enumerators must stay within 0 to 2.
constexpr std::size_t at(auto e) { return static_cast<std::size_t>(e); }

}  // namespace

Tally::Tally(const metrics::Registry& counted)
    : addressSpent_(counted.RateLimited("login:finish")),
      accountSpent_(counted.RateLimited("login:finish:account")) {
  for (const auto& [m, method] : kMethods)
    for (const auto& [o, outcome] : kOutcomes) {
      signIns_[at(m)][at(o)] = counted.SignIn(method, outcome);
      // Registration names its account from the start: nothing is discoverable there.
      if (m != Method::Discoverable)
        registrations_[at(m)][at(o)] = counted.Registration(method, outcome);
    }
}

void Tally::SignIn(Method m, Outcome o) const { signIns_[at(m)][at(o)].Inc(); }
void Tally::Registration(Method m, Outcome o) const { registrations_[at(m)][at(o)].Inc(); }
void Tally::BudgetSpent(bool accountWide) const {
  (accountWide ? accountSpent_ : addressSpent_).Inc();
}

}  // namespace kivaro::account
