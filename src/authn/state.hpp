#pragma once
// The server's half of one WebAuthn ceremony, kept in Redis between begin and finish.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/timefmt.hpp"

namespace kivaro::authn {

struct CredentialParameter {
  std::string Type;  // "public-key"
  std::int64_t Alg = 0;
  bool operator==(const CredentialParameter&) const = default;
};

struct CeremonyState {
  std::string Challenge;  // base64url without padding, compared as text
  std::string RPID;
  std::string UserID;                           // raw handle bytes
  std::vector<std::string> AllowedCredentialIDs;  // raw credential IDs
  // The state carries no deadline of its own (the zero instant); Redis expiry bounds it.
  timefmt::Time Expires = timefmt::ZeroTime();
  std::string UserVerification;
  std::string Extensions;  // a JSON object as text, or empty
  std::vector<CredentialParameter> CredParams;
  std::string Mediation;
  // Whom the ceremony is for as the caller's own records name them (a sign-in: the account's
  // e-mail), kept so the finish can act on it before reading anything else; empty for none.
  std::string Account;
  bool operator==(const CeremonyState&) const = default;
};

// The JSON member that holds CeremonyState::Account.
inline constexpr std::string_view kAccountMember = "account";

// JSON members in a fixed order, empty optional members left out, user handle and credential IDs
// as padded standard base64. Fails only when Extensions is not a JSON object (or holds a number
// beyond the range of a double, which could not be read back).
[[nodiscard]] Result<std::string> MarshalState(const CeremonyState& s);
// A missing member reads as empty; a member of the wrong type, or extensions holding a number
// beyond the range of a double, is an error.
[[nodiscard]] Result<CeremonyState> UnmarshalState(std::string_view json);

}  // namespace kivaro::authn
