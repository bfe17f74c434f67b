#pragma once
// Checking a trail: every seal's signature, that each follows the one before it, and that the
// events in its range are exactly the ones it sealed, unchanged and in order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "seal/canonical.hpp"

namespace kivaro::seal {

struct Report {
  bool OK = false;
  std::int64_t Events = 0;    // events checked against a seal
  std::int64_t Seals = 0;     // seals checked
  std::int64_t Unsealed = 0;  // newer events no seal covers yet
  std::string Problem{};      // the first mismatch, naming the event or seal
};

// `seals` in chain order from the start seal; `events` in the order read (id order from the
// database, file order from an export), none below the start seal's first id. The start seal
// with none of its events present is the boundary a purge left: taken as it is, signature
// checked. `expect`, 32 raw bytes, is a seal hash kept elsewhere that must be in the chain.
Report Verify(std::string_view publicKey, const std::vector<Seal>& seals,
              const std::vector<Event>& events, const std::optional<std::string>& expect);

// "seal 7 (events 101-200)".
std::string Name(const Seal& s);

}  // namespace kivaro::seal
