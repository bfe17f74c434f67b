// Cookie headers and the signed session cookie on untrusted input. Each line of the input is one
// "Cookie" header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/parse.hpp"
#include "http/request.hpp"
#include "session/cookie.hpp"
#include "session/session.hpp"

namespace http = kivaro::http;
namespace session = kivaro::session;

namespace {

constexpr std::string_view kKey = "fuzzing-key-fuzzing-key-fuzzing-";

bool hasEdgeSpace(std::string_view s) {
  // The empty test comes first because front() and back() need a character.
  return !s.empty() && (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::Request req;
  while (!in.empty()) {
    const auto nl = in.find('\n');
    // Without a newline `nl` is npos, and substr then takes everything left as the last line.
    const std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    for (const auto& [name, value] : http::ParseCookies(line)) {
      FUZZ_CHECK(!name.empty());
      FUZZ_CHECK(name.find(';') == std::string::npos && value.find(';') == std::string::npos);
      FUZZ_CHECK(!hasEdgeSpace(name) && !hasEdgeSpace(value));
    }
    req.headers.Add("Cookie", std::string(line));
  }

  const auto id = session::IDFromRequest(req, kKey);
  if (!id) {
    FUZZ_CHECK(id.error().is(session::ErrNoSession) || id.error().is(session::ErrInvalidSignature));
    return 0;
  }
  // Accepted only with the signature this key makes for exactly this identifier.
  const std::string first = req.Cookies(session::CookieName).front();
  // The value is the identifier, a dot and the signature. An identifier of 5 characters takes
  // bytes 0 to 4, the dot is byte 5 and the signature starts at 6, hence size() + 1 below.
  FUZZ_CHECK(first.starts_with(*id + "."));
  FUZZ_CHECK(session::VerifyID(*id, first.substr(id->size() + 1), kKey));
  // The same signature must fail under a different key, or acceptance would not depend on the key.
  FUZZ_CHECK(!session::VerifyID(*id, first.substr(id->size() + 1), "another key"));
  // A freshly signed value must parse back to the same identifier, which ties CookieValue to
  // ParseCookie.
  const auto again = session::ParseCookie(session::CookieValue(*id, kKey), kKey);
  FUZZ_CHECK(again && *again == *id);
  return 0;
}
