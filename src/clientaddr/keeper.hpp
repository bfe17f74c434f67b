#pragma once
// A client's address as the rows that name it (sessions, auth_events) keep it, in the form
// KIVARO_AUDIT_ADDRESSES chooses. Rate limits never come here: they count the address itself,
// in memory only.
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace kivaro::clientaddr {

// A keyed address: this prefix and 16 lower-case hex digits.
inline constexpr std::string_view KeyedPrefix = "k:";

class Keeper {
 public:
  // The keyed form's key comes from config::Config::AtRestKey (HKDF-SHA-256 under a label of
  // its own), so every instance sharing that key, and every restart, writes one value for one
  // address.
  explicit Keeper(const config::Config& cfg);

  // Full: `ip` as it is. Network: netaddr::Network of it. Keyed: KeyedPrefix and the first 8
  // bytes of an HMAC-SHA-256 of the address's 16-byte form in hex, so "192.0.2.1" and
  // "::ffff:192.0.2.1", or two spellings of one IPv6 address, are one value. Empty stays empty
  // in every form; text that is not an address (never a resolved client's) is kept as it is
  // under network and keyed as text under keyed, so nothing readable is left in that form.
  std::string Kept(std::string_view ip) const;

 private:
  config::AddressForm form_;
  std::string key_;  // keyed form only
};

}  // namespace kivaro::clientaddr
