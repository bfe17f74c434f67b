// Path cleaning and the router's redirects on untrusted paths: the clean form is canonical, and
// following a redirect never leads to another one, so no request path can make a client loop.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/parse.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace http = kivaro::http;

namespace {

const http::Router& router() {
  static const http::Router r = [] {
    http::Router r;
    auto ok = [](http::Request&, http::Response& res) { res.status = 200; };
    r.Handle("GET /", ok);
    r.Handle("GET /login", ok);
    r.Handle("GET /assets/", ok);
    r.Handle("POST /auth/webauthn/login/begin", ok);
    return r;
  }();
  return r;
}

bool canonical(std::string_view p) {
  if (p.empty() || p.front() != '/' || p.find("//") != std::string_view::npos) return false;
  for (std::string_view seg : {"/./", "/../"})
    if (p.find(seg) != std::string_view::npos) return false;
  return !p.ends_with("/.") && !p.ends_with("/..");
}

http::Response serve(std::string method, std::string path, std::string query) {
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.raw_query = std::move(query);
  http::Response res;
  router().Serve(req, res);
  return res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string clean = http::CleanPath(in);
  FUZZ_CHECK(canonical(clean));
  FUZZ_CHECK(http::CleanPath(clean) == clean);
  FUZZ_CHECK(clean.size() <= in.size() + 1);
  // Never above the root: a rooted path keeps no ".." that could climb out of a directory.
  FUZZ_CHECK(clean == "/" || (clean.ends_with('/') == in.ends_with('/')));

  // The path as a request would carry it (already percent-decoded), with a query to keep.
  const std::string method = !in.empty() && (in[0] & 1) ? "POST" : "GET";
  const auto first = serve(method, std::string(in), "q=1");
  if (first.status != 301) return 0;
  const auto target = http::ParseTarget(first.headers.Get("Location"));
  FUZZ_CHECK(target.has_value());
  FUZZ_CHECK(target->raw_query == "q=1");
  const auto second = serve(method, target->path, target->raw_query);
  FUZZ_CHECK(second.status != 301);
  return 0;
}
