/*
 * Mints session identifiers, signs them and carries them in cookie headers. On the way out
 * SetCookie joins identifier and signature through CookieValue; on the way in IDFromRequest hands
 * the cookie's value to ParseCookie, which returns the identifier once VerifyID accepts the
 * signature. No state is kept, so callers must pass the same key for signing and checking.
 */
#include "session/cookie.hpp"

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "session/session.hpp"

namespace kivaro::session {

Result<std::string> GenerateID() {
  auto raw = crypto::RandomBytes(SessionIDBytes);
  if (!raw) return Up(raw);
  return encoding::HexEncode(*raw);
}

std::string Sign(std::string_view id, std::string_view hmacKey) {
  return encoding::HexEncode(crypto::HmacSha256(hmacKey, id));
}

bool VerifyID(std::string_view id, std::string_view sig, std::string_view hmacKey) {
  const auto got = encoding::HexDecode(sig);
  if (!got) return false;
  const std::string want = crypto::HmacSha256(hmacKey, id);
  // A signature of the wrong length ends here; the right length, 32 bytes, is no secret.
  if (got->size() != want.size()) return false;
  // Every byte is compared even after a difference, so timing does not show where it was.
  return crypto::ConstantTimeEqual(*got, want);
}

std::string CookieValue(std::string_view id, std::string_view hmacKey) {
  std::string v(id);
  v += '.';
  v += Sign(id, hmacKey);
  return v;
}

Result<std::string> ParseCookie(std::string_view value, std::string_view hmacKey) {
  const auto dot = value.find('.');
  // A value without a separator is not ours at all, so it counts as no cookie.
  if (dot == std::string_view::npos) return Unexpected(ErrNoSession);
  // The first dot splits, so a later one lands in the signature and fails the hex decoding.
  const std::string_view id = value.substr(0, dot);
  if (!VerifyID(id, value.substr(dot + 1), hmacKey)) return Unexpected(ErrInvalidSignature);
  return std::string(id);
}

void SetCookie(http::Response& res, std::string_view id, std::string_view hmacKey,
               timefmt::Time expiresAt, bool secure, std::string_view domain) {
  std::string c(CookieName);
  c += '=';
  c += CookieValue(id, hmacKey);
  if (!domain.empty()) (c += "; Domain=") += domain;
  c += "; Path=/; Expires=";
  c += timefmt::IMFFixdate(expiresAt);
  c += "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  res.headers.Add("Set-Cookie", std::move(c));
}

void ClearCookie(http::Response& res, std::string_view domain) {
  std::string c(CookieName);
  c += '=';
  if (!domain.empty()) (c += "; Domain=") += domain;
  // Browsers replace a cookie by name, domain and path, so Path must match the one SetCookie
  // writes.
  c += "; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";
  res.headers.Add("Set-Cookie", std::move(c));
}

Result<std::string> IDFromRequest(const http::Request& req, std::string_view hmacKey) {
  const auto values = req.Cookies(CookieName);
  if (values.empty()) return Unexpected(ErrNoSession);
  // Later values are not tried, even when the first one fails.
  return ParseCookie(values.front(), hmacKey);
}

}  // namespace kivaro::session
