#pragma once
// Private to the server: reading a request head off the wire and framing an answer onto it.
// Shared by the connection and ParseRequestHead, so both read a head the same way.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace kivaro::http::wire {

using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using Message = boost::beast::http::request<boost::beast::http::string_body>;

// "1.2.3.4:5" or "[::1]:5"; an IPv4 peer on a dual-stack socket shows as IPv4.
std::string FormatAddr(const boost::asio::ip::tcp::endpoint& ep);

// The checks the server makes on a parsed head beyond the parser's own, and the conversion to
// what handlers see.
Result<Request> RequestFromHead(const Message& msg, bool chunked, std::size_t maxFields);

void ConfigureParser(Parser& p, std::size_t maxHeader, std::optional<std::size_t> maxBody);

// Whether a comma-separated header value holds `token` (any letter case).
bool HeaderHasToken(std::string_view value, std::string_view token);

// An answer with this status carries no body and no "Content-Length".
bool Bodyless(const Response& res);

// The status line and header fields of an answer, through the empty line. `length` is the body's
// (the file slice's, for a file); `date` stands in when the handler set no "Date".
std::string FormatHead(const Response& res, std::uint64_t length, bool hasFile, bool isHead, bool http10,
                       bool close, std::string_view date);

}  // namespace kivaro::http::wire
