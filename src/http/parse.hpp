#pragma once
// The parsing the server does on outside input, as pure functions: no sockets, no state, total on
// any bytes (a failure is a value), so each can be driven directly by tests and fuzzers.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "http/request.hpp"

namespace kivaro::http {

// Returned by ParseRequestHead for input that is not a valid request head.
inline constexpr Sentinel ErrBadRequest{"http: malformed request"};
// The head is larger than the limit, or has too many fields.
inline constexpr Sentinel ErrHeaderTooLarge{"http: request header too large"};

// A character allowed in a header name or a method (an RFC 9110 "tchar").
constexpr bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "%41" -> "A"; with `plusIsSpace` (query strings) "+" -> " ". nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace = false);
// The inverse for a path: escapes what may not stand bare in a path ("%", "?", "#", spaces,
// controls, non-ASCII), so the result is safe to put in a "Location" header.
std::string EscapePath(std::string_view path);

struct Target {
  std::string path;       // percent-decoded
  std::string raw_query;  // undecoded, without "?"
};
// Splits a request target: origin form ("/a?b"), absolute form ("http://h/a?b", the path
// defaults to "/"), or "*". Fails with ErrBadRequest on anything else or a bad escape.
Result<Target> ParseTarget(std::string_view target);

// Cookie pairs from one "Cookie" header value ("a=1; b=2"), in order; values as sent.
std::vector<std::pair<std::string, std::string>> ParseCookies(std::string_view header);

struct HeadLimits {
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_fields = 100;
};
// Parses one request head (request line and fields, through the empty line) exactly as the
// server does, into method, target, path, raw_query and headers. Bytes after the head are
// ignored. Fails with ErrBadRequest, ErrHeaderTooLarge, or ErrBadRequest wrapped with
// "incomplete" when the head does not end.
Result<Request> ParseRequestHead(std::string_view bytes, HeadLimits limits = {});

}  // namespace kivaro::http
