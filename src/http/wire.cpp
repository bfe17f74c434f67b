/*
 * Converts between bytes on the wire and the types handlers use. For input, ParseRequestHead
 * limits a parser, feeds it until the header is complete, and passes the message to
 * RequestFromHead for the field count, transfer coding and target checks. For output, FormatHead
 * writes the framing fields from its arguments rather than copying the handler's. The functions
 * share no state, so the parser's limits must be set before bytes go in.
 */
#include "http/wire.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "http/parse.hpp"

namespace kivaro::http {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
}  // namespace

namespace wire {
namespace {

// Header values may not break the answer's framing.
std::string safeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

}  // namespace

std::string FormatAddr(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

Result<Request> RequestFromHead(const Message& msg, bool chunked, std::size_t maxFields) {
  std::size_t fields = 0;
  bool transferEncoding = false;
  for (const auto& f : msg) {
    ++fields;
    if (f.name() == bhttp::field::transfer_encoding) transferEncoding = true;
  }
  if (fields > maxFields) return Unexpected(ErrHeaderTooLarge);
  // A transfer coding other than a final "chunked" leaves the body's end unknown; reading on
  // would treat body bytes as the next request.
  if (transferEncoding && !chunked) return Unexpected(ErrBadRequest);
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto target = ParseTarget(req.target);
  if (!target) return std::unexpected(target.error());
  req.path = std::move(target->path);
  req.raw_query = std::move(target->raw_query);
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  return req;
}

void ConfigureParser(Parser& p, std::size_t maxHeader, std::optional<std::size_t> maxBody) {
  // The parser takes a 32-bit limit. Without the clamp, 2^32 + 10 would wrap to a limit of 10
  // bytes.
  p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(maxHeader, UINT32_MAX)));
  // No value removes the body limit; making no call would leave Beast's default in force.
  if (maxBody) p.body_limit(*maxBody);
  else p.body_limit(boost::none);
}

bool HeaderHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (beast::iequals(part, token)) return true;
    // For "keep-alive, Upgrade" the first pass compares "keep-alive" and leaves " Upgrade", which
    // is trimmed on the next. Whole elements are compared, so "close" does not match "closed".
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
  }
  return false;
}

bool Bodyless(const Response& res) { return res.status < 200 || res.status == 204 || res.status == 304; }

std::string FormatHead(const Response& res, std::uint64_t length, bool hasFile, bool isHead, bool http10,
                       bool close, std::string_view date) {
  std::string declared;
  // A HEAD answer has no body to measure, so the length the handler declared is kept here, before
  // the loop drops that field.
  if (isHead && !hasFile && res.body.empty()) declared = std::string(res.headers.Get("Content-Length"));
  std::string head;
  head.reserve(512);
  head += "HTTP/1.1 ";
  head += std::to_string(res.status);
  head += ' ';
  head += StatusText(res.status);
  head += "\r\n";
  bool hasDate = false;
  for (const auto& [name, value] : res.headers.All()) {
    // A bad name drops the whole field, while a bad value is only patched. all_of accepts an empty
    // name, hence the separate test.
    if (name.empty() || !std::ranges::all_of(name, IsTokenChar)) continue;
    // These are written below; copying them too could send two conflicting lengths.
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection"))
      continue;
    if (beast::iequals(name, "Date")) hasDate = true;
    head += name;
    head += ": ";
    head += safeValue(value);
    head += "\r\n";
  }
  if (!hasDate) {
    head += "Date: ";
    head += date;
    head += "\r\n";
  }
  if (!Bodyless(res)) {
    // With length 0, a declared "1234" is sent as 1234, but "12a" falls back to 0.
    const bool declaredOk = !declared.empty() && std::ranges::all_of(declared, [](char c) { return c >= '0' && c <= '9'; });
    head += "Content-Length: " + (declaredOk ? declared : std::to_string(length)) + "\r\n";
  }
  // HTTP/1.1 connections persist by default, so only a 1.0 client needs to be told.
  if (close) head += "Connection: close\r\n";
  else if (http10) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

}  // namespace wire

Result<Request> ParseRequestHead(std::string_view bytes, HeadLimits limits) {
  wire::Parser p;
  wire::ConfigureParser(p, limits.max_header_bytes, std::nullopt);
  p.eager(false);
  beast::error_code ec;
  std::size_t used = 0;
  while (!p.is_header_done()) {
    auto n = p.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == bhttp::error::need_more) {
      // All the input is already here, so needing more means the head is cut short. The n == 0
      // test also stops a loop that would otherwise retry the same bytes forever.
      if (n == 0 || used >= bytes.size()) return Wrap(Error(ErrBadRequest), "incomplete");
      continue;
    }
    if (ec == bhttp::error::header_limit) return Unexpected(ErrHeaderTooLarge);
    if (ec) return Unexpected(ErrBadRequest);
  }
  return wire::RequestFromHead(p.get(), p.chunked(), limits.max_fields);
}

}  // namespace kivaro::http
