#pragma once
// Authenticator names by AAGUID, from the list shipped with the program (authenticators/).
#include <optional>
#include <string_view>
#include <vector>

namespace kivaro::account {

struct AuthenticatorName {
  std::string_view aaguid;  // 32 lower-case hex digits
  std::string_view name;
};

// The whole list, as built into the program.
const std::vector<AuthenticatorName>& AuthenticatorNames();

// The name for a raw 16-byte AAGUID; nullopt for any other length or an AAGUID not listed.
std::optional<std::string_view> AuthenticatorNameOf(std::string_view aaguid);

}  // namespace kivaro::account
