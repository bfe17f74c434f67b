#pragma once
// The answer for one static file: content type, validators, conditional requests and byte ranges.
// The file's bytes are streamed by the HTTP server from disk; only a multi-range answer is built
// in memory, and only while it stays small.
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"

namespace kivaro::site {

// 404 "404 page not found": the answer for every file the content directory does not serve.
void notFound(http::Response& res);

// Serves the regular file at `rel`, a cleaned path relative to the content directory `dir`, opened
// with openBeneath. Answers notFound when it is missing, unreadable, not a regular file or reached
// through a symbolic link that leads out of `dir`; a request path ending in "/index.html" is
// redirected to "./".
void serveFile(const http::Request& req, http::Response& res, const std::string& dir,
               const std::string& rel);

}  // namespace kivaro::site
