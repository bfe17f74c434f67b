#pragma once
// Accounts: the user record, a stored passkey, the rules for names and addresses.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kivaro::user {

// One `users` row, as read at one moment; nothing is cached between requests.
struct User {
  std::int64_t ID = 0;
  std::string Email{};           // trimmed, lower case
  std::string Username{};        // letter case kept
  std::string UsernameCI{};      // lower-case form of Username
  std::string WebAuthnHandle{};  // 32 random bytes; the WebAuthn user handle
  std::string Status{};          // "pending" or "active"; anything but "active" is not active
  std::string InviteToken{};     // the invitation it was made from; empty when not recorded
};

// The role the service gives every account that becomes active (made by the schema).
inline constexpr std::string_view ServiceRole = "player";
inline constexpr std::string_view StatusPending = "pending";
inline constexpr std::string_view StatusActive = "active";
// Set by the operator: the account keeps its rows but may not sign in or enrol.
inline constexpr std::string_view StatusDisabled = "disabled";

// One stored passkey. Attributes a verification may report beyond these are not kept.
struct WebAuthnCredential {
  std::string ID{};         // raw credential ID
  std::string PublicKey{};  // COSE_Key
  std::string AttestationType{};
  std::string AttestationFormat{};
  std::uint32_t SignCount = 0;
  std::vector<std::string> Transports{};  // "usb", "nfc", "ble", "internal", "hybrid", ...
  std::string AAGUID{};                   // empty when the authenticator gave none
  bool BackupEligible = false;
  bool BackupState = false;
  bool operator==(const WebAuthnCredential&) const = default;
};

// Returned unwrapped; test with Error::is.
inline constexpr Sentinel ErrNotFound{"user not found"};
inline constexpr Sentinel ErrRoleNotFound{"role not found"};
// Accounts still hold the role that was to be deleted.
inline constexpr Sentinel ErrRoleHeld{"role is held"};
inline constexpr Sentinel ErrEmailInvalid{"e-mail address is not valid"};
inline constexpr Sentinel ErrConflict{"user conflict"};
// No passkey with that id belongs to the user.
inline constexpr Sentinel ErrCredentialNotFound{"credential not found"};
// Removing it would leave the account fewer sign-in factors than it needs.
inline constexpr Sentinel ErrLastFactor{"last sign-in factor"};

// ValidateUsername's answers. Their messages are shown to the person as they stand.
inline constexpr Sentinel ErrUsernameLength{"username must be 3-20 characters"};
inline constexpr Sentinel ErrUsernameInvalid{
    "username contains invalid characters; allowed: letters, digits, underscore, hyphen"};
inline constexpr Sentinel ErrUsernameStart{"username must start with a letter or digit"};
inline constexpr Sentinel ErrUsernameReserved{"username is reserved"};

inline constexpr std::size_t usernameMinLen = 3;
inline constexpr std::size_t usernameMaxLen = 20;

// Compared with the lower-case form of a name.
const std::set<std::string, std::less<>>& ReservedUsernames();

// Trims Unicode white space from both ends, then lower-cases (Unicode simple case mapping).
std::string NormalizeEmail(std::string_view s);
// Lower case only, no trimming: the form kept in username_ci.
std::string normalizeCI(std::string_view s);
// Length in bytes, then characters, then the reserved set; the first rule broken is reported.
[[nodiscard]] Status ValidateUsername(std::string_view s);
// For an address given by the operator, after NormalizeEmail: one "@" with something on each
// side, at most 254 bytes, valid UTF-8, no white space, control or other invisible character
// and none of < > " , ; (which would split or dress the address where applications read it).
// ErrEmailInvalid. Addresses already stored are not checked again.
[[nodiscard]] Status ValidateEmail(std::string_view normalized);

}  // namespace kivaro::user
