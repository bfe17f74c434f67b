#pragma once
// What a request says about the client behind it.
#include <string>

#include "account/deps.hpp"
#include "http/request.hpp"

namespace kivaro::server {

// The caller's address for rate-limit keys, session rows and audit rows: the first
// X-Forwarded-For value up to its first comma, as sent (the proxy sets it); otherwise the peer's
// host without the port.
std::string clientIP(const http::Request& req);

// The connection is TLS, or the proxy's first X-Forwarded-Proto says "https" (any case).
bool isHTTPS(const http::Request& req);

// The request as a use case sees it: its context, address and User-Agent.
account::Attempt attempt(const http::Request& req);

}  // namespace kivaro::server
