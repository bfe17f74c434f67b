#include "server/pages.hpp"

#include <boost/json.hpp>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/html.hpp"
#include "server/json.hpp"
#include "server/web.hpp"

namespace kivaro::server {

namespace {

constexpr std::string_view kPageCSPFormat =
    "default-src 'none'; script-src 'nonce-{0}'; style-src 'nonce-{0}'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// Searches only the original text, so replacing X by XY in aXbX gives aXYbXY and ends. The mark
// must not be empty: an empty one matches without advancing, and the loop would not finish.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t at = 0;
  for (auto hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, at)) {
    out.append(text.substr(at, hit - at)).append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::string CspNonce() { return encoding::Base64Encode(crypto::MustRandomBytes(16)); }

Page RenderPage(std::string_view page, std::string_view cspFormat,
                std::initializer_list<std::pair<std::string_view, std::string_view>> fills) {
  const std::string nonce = CspNonce();
  Page out{.body = replaceAll(page, "__NONCE__", nonce), .csp = replaceAll(cspFormat, "{0}", nonce)};
  // Each fill scans the result of the one before, so their order matters when a text contains a
  // later mark. The nonce is already in, so a __NONCE__ inside a fill stays literal. Texts go in
  // unescaped.
  for (const auto& [mark, text] : fills) out.body = replaceAll(out.body, mark, text);
  return out;
}

void writePage(http::Response& res, Page page) {
  res.headers.Set("Content-Security-Policy", page.csp);
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  res.status = 200;
  res.body = std::move(page.body);
}

void healthz(http::Request&, http::Response& res) {
  boost::json::object o;
  o["status"] = "ok";
  writeJSON(res, 200, o);
}

void favicon(http::Request&, http::Response& res) { res.status = 204; }

void writeBuiltInPage(http::Response& res, std::string_view name,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> fills) {
  const auto page = web::File(name);
  if (!page) return http::PlainError(res, 500, "internal server error");
  writePage(res, RenderPage(*page, kPageCSPFormat, fills));
}

http::Handler servePage(std::string name, const std::vector<std::string>& siteOrigins) {
  std::string origins;
  for (const auto& o : siteOrigins) origins.append(origins.empty() ? "" : " ").append(o);
  return [name = std::move(name), origins = html::Escape(origins)](http::Request&, http::Response& res) {
    writeBuiltInPage(res, name, {{"__SITE_ORIGINS__", origins}});
  };
}

}  // namespace kivaro::server
