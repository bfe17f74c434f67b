#pragma once
// The global pipeline every request passes before the router.
#include <cstddef>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "http/handler.hpp"

namespace kivaro::server {

http::Handler securityHeaders(http::Handler next);
http::Middleware csrfCheck(const std::vector<std::string>& allowedOrigins);
http::Middleware maxBodySize(std::size_t max);

// resolveClients(TrustedProxies)(securityHeaders(csrfCheck(AllowedOrigins)(maxBodySize(1 MiB)(next)))).
http::Middleware GlobalMiddleware(const config::Config& cfg);

}  // namespace kivaro::server
