/*
 * Turns a raw 16-byte AAGUID into hex and scans the built-in list, giving the name of the first
 * match.
 */
#include "account/authenticators.hpp"

#include "common/encoding.hpp"

namespace kivaro::account {

std::optional<std::string_view> AuthenticatorNameOf(std::string_view aaguid) {
  if (aaguid.size() != 16) return std::nullopt;
  const std::string hex = encoding::HexEncode(aaguid);
  for (const auto& row : AuthenticatorNames())
    if (row.aaguid == hex) return row.name;
  return std::nullopt;
}

}  // namespace kivaro::account
