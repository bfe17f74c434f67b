// Request heads as the server parses them, on untrusted bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "http/parse.hpp"
#include "http/request.hpp"

namespace http = kivaro::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto req = http::ParseRequestHead(in);
  if (!req) {
    FUZZ_CHECK(req.error().is(http::ErrBadRequest) || req.error().is(http::ErrHeaderTooLarge));
    return 0;
  }
  FUZZ_CHECK(!req->method.empty());
  FUZZ_CHECK(req->path == "*" || req->path.starts_with('/'));
  // Field values reach logs, answers and the database: no line break may survive in them.
  for (const auto& [name, value] : req->headers.All()) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(value.find_first_of("\r\n") == std::string_view::npos);
  }
  (void)req->Query("token");
  (void)req->Cookies("sid");
  return 0;
}
