#pragma once
// Answers and request facts shared by every handler of this package.
#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace kivaro::server {

// Compact JSON with "Content-Type" "application/json" and a trailing newline. Object members go
// out in insertion order, so callers insert map-like keys in ascending byte order. "<", ">", "&",
// U+2028 and U+2029 are escaped, so a body can never be read as markup or break a script.
void writeJSON(http::Response& res, int status, const boost::json::value& value);
// The body writeJSON sends, for callers and tests that need the bytes.
std::string encodeJSON(const boost::json::value& value);

// The caller's address for rate-limit keys, session rows and audit rows: the first
// X-Forwarded-For value up to its first comma, as sent (the proxy sets it); otherwise the peer's
// host without the port.
std::string clientIP(const http::Request& req);

// The connection is TLS, or the proxy's first X-Forwarded-Proto says "https" (any case).
bool isHTTPS(const http::Request& req);

// 16 random bytes in padded standard base64. Throws std::runtime_error("crypto/rand failed: ...")
// when the random source fails: a page cannot be served without a nonce, and the server drops
// the request.
std::string CspNonce();

// Handlers that need nothing but this package.
void healthz(http::Request& req, http::Response& res);
void favicon(http::Request& req, http::Response& res);
// One of the built-in pages ("login.html", "register.html") with a fresh nonce in its policy.
http::Handler servePage(std::string name);

// The global pipeline's stages.
http::Handler securityHeaders(http::Handler next);
http::Middleware csrfCheck(const std::vector<std::string>& allowedOrigins);
http::Middleware maxBodySize(std::size_t max);

}  // namespace kivaro::server
