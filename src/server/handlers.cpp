/*
 * Builds JSON and HTML answers and reads client facts from a request. A JSON body goes from
 * writeJSON through encodeJSON into append, which walks the value recursively and adds to one
 * buffer, with strings and doubles handed to their own writers. servePage returns a handler that
 * looks its page up on each request, puts a fresh nonce in place of the marks and sends a policy
 * header naming that same nonce.
 */
#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/quote.hpp"
#include "server/respond.hpp"
#include "server/web.hpp"

namespace kivaro::server {

namespace {

namespace json = boost::json;

// Markup characters are escaped so that a JSON answer sniffed or embedded as HTML cannot open a
// tag; invalid UTF-8 becomes U+FFFD so the body is always valid JSON.
void appendString(std::string& out, std::string_view s) {
  quote::AppendJSON(out, s, quote::Markup::Escape);
}

// Plain decimal in the usual range, exponent form only for very small or large magnitudes.
void appendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {  // not representable in JSON
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  // Zero is excluded by hand, since it is below 1e-6 and would otherwise come out as "0e+00".
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  // "1e-07" reads better as "1e-7".
  if (const auto e = text.find('e'); sci && e != std::string_view::npos && e + 3 < text.size() &&
                                     text[e + 2] == '0') {
    // For "1e-07" e is 1, so this keeps "1e-" and the next line adds "7". "1e+21" has no zero
    // after the sign and stays whole.
    out.append(text.substr(0, e + 2));
    out.append(text.substr(e + 3));
    return;
  }
  out.append(text);
}

void append(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: {
      // The longest int64, "-9223372036854775808", takes 20 characters, so to_chars cannot run out
      // of room and its error code is not checked.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::double_: appendDouble(out, v.get_double()); break;
    case json::kind::string: appendString(out, v.get_string()); break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        append(out, e);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out += ',';
        first = false;
        appendString(out, m.key());
        out += ':';
        append(out, m.value());
      }
      out += '}';
      break;
    }
  }
}

// host and port of "host:port" or "[v6]:port"; nullopt when it is not that shape.
std::optional<std::string_view> splitHost(std::string_view addr) {
  // The result is a view into addr and lives only as long as it. For "[::1]:80" end is 4, a colon
  // must follow at 5, and the three characters from 1 give "::1".
  if (addr.starts_with('[')) {
    const auto end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':')
      return std::nullopt;
    if (addr.find_first_of("[]", end + 2) != std::string_view::npos) return std::nullopt;
    return addr.substr(1, end - 1);
  }
  // The port itself is not checked, and ":80" gives an empty host, not nullopt.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6, ambiguous
  if (addr.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

constexpr std::string_view kNonceMark = "__NONCE__";

}  // namespace

std::string encodeJSON(const json::value& value) {
  std::string out;
  append(out, value);
  out += '\n';
  return out;
}

void writeJSON(http::Response& res, int status, const json::value& value) {
  res.headers.Set("Content-Type", "application/json");
  res.status = status;
  res.body = encodeJSON(value);
}

std::string clientIP(const http::Request& req) {
  if (const auto fwd = req.headers.Get("X-Forwarded-For"); !fwd.empty())
    return std::string(fwd.substr(0, fwd.find(',')));
  // An address that splitHost cannot read, such as a bare IPv6 one, is returned whole.
  if (const auto host = splitHost(req.remote_addr)) return std::string(*host);
  return req.remote_addr;
}

bool isHTTPS(const http::Request& req) {
  return req.tls || ascii::EqualFold(req.headers.Get("X-Forwarded-Proto"), "https");
}

std::string CspNonce() { return encoding::Base64Encode(crypto::MustRandomBytes(16)); }

void healthz(http::Request&, http::Response& res) {
  json::object o;
  o["status"] = "ok";
  writeJSON(res, 200, o);
}

void favicon(http::Request&, http::Response& res) { res.status = 204; }

http::Handler servePage(std::string name) {
  // The name is moved into the closure because the handler outlives this call.
  return [name = std::move(name)](http::Request&, http::Response& res) {
    const auto page = web::File(name);
    if (!page) return http::PlainError(res, 500, "internal server error");
    // One nonce per response: the body and the header must carry the same value, and reusing it
    // across responses would make it predictable.
    const std::string nonce = CspNonce();
    std::string body;
    // The nonce is longer than its mark, so the body grows with each replacement; the spare bytes
    // only save a reallocation.
    body.reserve(page->size() + 64);
    std::size_t from = 0;
    for (auto at = page->find(kNonceMark); at != std::string_view::npos;
         at = page->find(kNonceMark, from)) {
      // Copies the text between marks, then steps past the mark. In "a__NONCE__b" at is 1 and from
      // becomes 10, leaving "b" for the append after the loop. The search runs on the page, so an
      // inserted nonce is not scanned.
      body.append(page->substr(from, at - from));
      body.append(nonce);
      from = at + kNonceMark.size();
    }
    body.append(page->substr(from));
    // With default-src at 'none', whatever the page needs must be listed here; an inline script or
    // style without the nonce is blocked by the browser.
    res.headers.Set("Content-Security-Policy",
                    "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" +
                        nonce +
                        "'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; "
                        "base-uri 'none'; form-action 'self'");
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
    res.status = 200;
    res.body = std::move(body);
  };
}

}  // namespace kivaro::server
