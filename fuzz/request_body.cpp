// The lenient JSON body decoder on untrusted bodies, with the member kinds the handlers ask for.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "server/body.hpp"

namespace server = kivaro::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string email, txn, token;
  std::int64_t code = 0;
  std::optional<std::string> response;
  const bool ok = server::decodeJSON(in, {{"email", &email},
                                          {"txn_id", &txn},
                                          {"token", &token},
                                          {"code", &code},
                                          {"response", &response}});
  if (!ok) return 0;
  // Text bound for the database never carries a NUL.
  for (const auto* s : {&email, &txn, &token}) FUZZ_CHECK(s->find('\0') == std::string::npos);
  if (response) {
    // The raw member is handed to another parser later, so it must be JSON, and it is the
    // body's own bytes.
    boost::system::error_code ec;
    (void)boost::json::parse(*response, ec);
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(in.find(*response) != std::string_view::npos);
  }
  return 0;
}
