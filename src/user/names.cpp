#include "common/quote.hpp"
#include "common/utf8.hpp"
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

Status ValidateEmail(std::string_view s) {
  constexpr std::size_t kMaxAddress = 254;  // what fits in an SMTP path
  const auto at = s.find('@');
  if (s.empty() || s.size() > kMaxAddress || at == 0 || at == std::string_view::npos ||
      at + 1 == s.size() || s.find('@', at + 1) != std::string_view::npos)
    return Unexpected(ErrEmailInvalid);
  // The address reaches applications in X-Auth-Email: a quote, an angle bracket, a comma or a
  // semicolon would let it read as several addresses or a display name there, and an invisible
  // character would make it look like another account's.
  constexpr std::string_view kSeparators = "<>\",;";
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::Decode(s, i);
    if (r.value == utf8::kInvalid || !quote::IsPrint(r.value)) return Unexpected(ErrEmailInvalid);
    if (r.value < 0x80 && kSeparators.find(static_cast<char>(r.value)) != std::string_view::npos)
      return Unexpected(ErrEmailInvalid);
    i += r.size;
  }
  return {};
}

}  // namespace kivaro::user
