#pragma once
// The session identifier and the signed "sid" cookie that carries it: id "." hex(HMAC-SHA-256(id)).
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace kivaro::session {

inline constexpr std::string_view CookieName = "sid";

// 64 lower-case hex characters from SessionIDBytes random bytes; the random source's error as is.
[[nodiscard]] Result<std::string> GenerateID();
// Lower-case hex HMAC-SHA-256 of the identifier's text.
std::string Sign(std::string_view id, std::string_view hmacKey);
// Accepts `sig` in either hex case; compares in constant time.
bool VerifyID(std::string_view id, std::string_view sig, std::string_view hmacKey);
std::string CookieValue(std::string_view id, std::string_view hmacKey);
// The identifier, or ErrNoSession / ErrInvalidSignature unwrapped.
[[nodiscard]] Result<std::string> ParseCookie(std::string_view value, std::string_view hmacKey);

// A non-empty `domain` becomes the Domain attribute, so the cookie also reaches its subdomains;
// the clearing cookie must name the same domain to replace it.
void SetCookie(http::Response& res, std::string_view id, std::string_view hmacKey,
               timefmt::Time expiresAt, bool secure, std::string_view domain = {});
void ClearCookie(http::Response& res, std::string_view domain = {});

// The verified identifier from the first "sid" cookie, or ErrNoSession / ErrInvalidSignature.
[[nodiscard]] Result<std::string> IDFromRequest(const http::Request& req, std::string_view hmacKey);

}  // namespace kivaro::session
