#include "user/unicode.hpp"
#include "user/user.hpp"

namespace kivaro::user {
namespace {

bool allowedUsernameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

const std::set<std::string, std::less<>>& ReservedUsernames() {
  static const std::set<std::string, std::less<>> names{"admin", "moderator", "system",
                                                        "root",  "support",   "quorvel"};
  return names;
}

std::string NormalizeEmail(std::string_view s) { return ToLower(TrimSpace(s)); }

std::string normalizeCI(std::string_view s) { return ToLower(s); }

Status ValidateUsername(std::string_view s) {
  if (s.size() < usernameMinLen || s.size() > usernameMaxLen) return Unexpected(ErrUsernameLength);
  // Only ASCII is allowed, so any byte of a multi-byte or undecodable character is already an
  // invalid character: checking bytes gives the same answer as decoding first.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!allowedUsernameByte(c)) return Unexpected(ErrUsernameInvalid);
    if (i == 0 && (c == '_' || c == '-')) return Unexpected(ErrUsernameStart);
  }
  if (ReservedUsernames().contains(normalizeCI(s))) return Unexpected(ErrUsernameReserved);
  return {};
}

}  // namespace kivaro::user
