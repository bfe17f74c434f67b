/*
 * Helpers behind a handler's answer: closing a shared file descriptor, turning a half-built
 * response into a plain-text error, naming status codes and nesting wrappers around a handler.
 * They keep no state between calls and work only on their arguments.
 */
#include "http/response.hpp"

#include <unistd.h>

#include "http/handler.hpp"

namespace kivaro::http {

// Copies of a FileBody share one OpenedFile, so this runs once, after the last of them is gone. A
// negative descriptor means there is nothing to close.
OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

void PlainError(Response& res, int status, std::string_view message) {
  // A length set for the abandoned body would not match the new one. Headers not named here stay
  // as the handler left them.
  res.headers.Del("Content-Length");
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.status = status;
  // An error replaces whatever the handler had begun to answer.
  res.file.reset();
  // The message must not view into `res.file`, whose path was just destroyed.
  res.body.assign(message);
  res.body.push_back('\n');
}

// The views point at string literals, so they never expire. An unlisted code such as 418 yields an
// empty phrase, not an error.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// With {A, B} the loop builds B(h), then A(B(h)). Wrappers are called here once, not per request;
// an empty list returns `h` unchanged.
Handler Chain(Handler h, std::initializer_list<Middleware> outermostFirst) {
  // Wrap from the innermost outwards so the first listed ends up running first.
  for (auto it = std::rbegin(outermostFirst); it != std::rend(outermostFirst); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace kivaro::http
