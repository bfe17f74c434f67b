// A signed-in person's account routes on untrusted requests: the head is parsed and routed as
// the server does it, then each route's path parameter and body are read as its handler reads
// them. The input is a request head, then its body.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/self_service.hpp"
#include "check.hpp"
#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "http/parse.hpp"
#include "http/router.hpp"
#include "server/body.hpp"
#include "user/unicode.hpp"

namespace http = kivaro::http;
namespace json = boost::json;
namespace encoding = kivaro::encoding;
namespace server = kivaro::server;
namespace utf8 = kivaro::utf8;

namespace {

constexpr std::string_view kSessions = "/api/account/sessions/";
constexpr std::string_view kPasskeys = "/api/account/passkeys/";

// A name the account keeps: trimmed, well-formed, 1 to 64 characters, no control character;
// and the rule takes it back unchanged.
void checkName(std::string_view given) {
  const auto name = kivaro::account::PasskeyName(given);
  if (!name) return;
  FUZZ_CHECK(!name->empty() && utf8::StorableText(*name));
  FUZZ_CHECK(kivaro::user::TrimSpace(*name) == *name);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name->size(); ++chars) {
    const auto r = utf8::Decode(*name, i);
    FUZZ_CHECK(r.value >= 0x20 && !(r.value >= 0x7f && r.value <= 0x9f));
    i += r.size;
  }
  FUZZ_CHECK(chars <= 64);
  const auto again = kivaro::account::PasskeyName(*name);
  FUZZ_CHECK(again && *again == *name);
}

// What follows the route's prefix names one passkey, by its own bytes only; the prefix itself
// names none.
void checkPasskeyID(const http::Request& req) {
  FUZZ_CHECK(req.path.starts_with(kPasskeys));
  const std::string_view id = std::string_view(req.path).substr(kPasskeys.size());
  const auto raw = encoding::Base64URLDecode(id);
  if (!raw || raw->empty()) return;
  FUZZ_CHECK(
      id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=") ==
      std::string_view::npos);
  const auto again = encoding::Base64URLDecode(encoding::Base64URLEncode(*raw));
  FUZZ_CHECK(again && *again == *raw);
}

// The string a raw member holds, if it is one. (That the member is JSON at all is the
// request_body target's check.)
std::optional<std::string> stringOf(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  json::error_code ec;
  const auto v = json::parse(*raw, ec);
  if (ec) return std::nullopt;
  if (v.is_string()) return std::string(v.as_string());
  return std::nullopt;
}

http::Router routes() {
  http::Router r;
  const auto none = [](http::Request&, http::Response& res) { res.status = 204; };
  r.Handle("GET /api/account", none);
  r.Handle("GET /api/account/sessions", none);
  r.Handle("DELETE /api/account/sessions/", [](http::Request& req, http::Response& res) {
    FUZZ_CHECK(req.path.starts_with(kSessions));
    res.status = 204;
  });
  r.Handle("POST /api/account/sessions/revoke-others", none);
  r.Handle("GET /api/account/passkeys", none);
  r.Handle("PATCH /api/account/passkeys/", [](http::Request& req, http::Response& res) {
    checkPasskeyID(req);
    std::optional<std::string> name;
    if (server::decodeBody(req, {{"name", &name}})) {
      if (const auto n = stringOf(name)) checkName(*n);
    }
    res.status = 200;
  });
  r.Handle("DELETE /api/account/passkeys/", [](http::Request& req, http::Response& res) {
    checkPasskeyID(req);
    res.status = 204;
  });
  r.Handle("POST /api/account/passkeys/begin", none);
  r.Handle("POST /api/account/passkeys/finish", [](http::Request& req, http::Response& res) {
    std::string txn;
    std::optional<std::string> response, name;
    if (server::decodeBody(req, {{"txn_id", &txn}, {"response", &response}, {"name", &name}})) {
      FUZZ_CHECK(txn.find('\0') == std::string::npos);
      if (response) (void)stringOf(response);
      if (const auto n = stringOf(name)) checkName(*n);
    }
    res.status = 201;
  });
  r.Handle("POST /api/account/totp/begin", none);
  r.Handle("POST /api/account/totp/finish", [](http::Request& req, http::Response& res) {
    std::string code;
    if (server::decodeBody(req, {{"code", &code}}))
      FUZZ_CHECK(code.find('\0') == std::string::npos);
    res.status = 200;
  });
  r.Handle("DELETE /api/account/totp", none);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const http::Router router = routes();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto req = http::ParseRequestHead(in);
  if (!req) return 0;
  const auto end = in.find("\r\n\r\n");
  std::string body(end == std::string_view::npos ? std::string_view{} : in.substr(end + 4));
  req->SetBodyLimit(4096);
  req->SetBody(std::move(body), false);
  http::Response res;
  router.Serve(*req, res);
  // The router's own answers send a path that is not canonical elsewhere, so no handler sees
  // "." or ".." segments.
  if (res.status == 204 || res.status == 200 || res.status == 201)
    FUZZ_CHECK(http::CleanPath(req->path) == req->path);
  return 0;
}
