#pragma once
// The answer for one static file: content type, validators, conditional requests and byte ranges.
// The file's bytes are streamed by the HTTP server from disk; only a multi-range answer is built
// in memory, and only while it stays small.
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"

namespace kivaro::site {

// Serves the regular file at `path` (already resolved inside the content directory). Answers 404
// "404 page not found" when it is missing, unreadable or not a regular file; a request path
// ending in "/index.html" is redirected to "./".
void serveFile(const http::Request& req, http::Response& res, const std::string& path);

}  // namespace kivaro::site
