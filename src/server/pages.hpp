#pragma once
// Pages with a fresh nonce in their policy, and the answers that need nothing but this package.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.hpp"

namespace kivaro::server {

// 16 random bytes in padded standard base64. Throws std::runtime_error("crypto/rand failed: ...")
// when the random source fails: a page cannot be served without a nonce, and the server drops
// the request.
std::string CspNonce();

// A page and its Content-Security-Policy sharing one fresh nonce.
struct Page {
  std::string body;
  std::string csp;
};

// Every "__NONCE__" in `page` and every "{0}" in `cspFormat` become one fresh nonce; then each
// of `fills` (mark, text) replaces its mark in the body. One pass from left to right per mark:
// text a replacement inserts is never looked at again.
Page RenderPage(std::string_view page, std::string_view cspFormat,
                std::initializer_list<std::pair<std::string_view, std::string_view>> fills = {});

// 200 text/html with the page's policy.
void writePage(http::Response& res, Page page);

void healthz(http::Request& req, http::Response& res);
void favicon(http::Request& req, http::Response& res);
// One of the built-in pages ("login.html", "register.html") with a fresh nonce in its policy.
// Its "__SITE_ORIGINS__" becomes `siteOrigins` joined by spaces: the addresses passkeys work at,
// so that the page can send someone who opened it at another one (127.0.0.1 for localhost) there.
http::Handler servePage(std::string name, const std::vector<std::string>& siteOrigins = {});
// The same for one answer, with `fills` put in as RenderPage does; 500 when the page is missing.
void writeBuiltInPage(http::Response& res, std::string_view name,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> fills = {});

}  // namespace kivaro::server
