#pragma once
// Lenient decoding of a request body holding one JSON object: members not asked for are ignored,
// member names match without regard to ASCII letter case, and nothing after the first JSON value
// is read. A member of the wrong JSON type, anything that is not JSON, an empty body or a body cut
// off by the size limit makes the whole body invalid.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/request.hpp"

namespace kivaro::server {

struct BodyField {
  // A string member; JSON null leaves it as it was. A string holding U+0000 is refused: the
  // database cannot store it and the client library would silently cut the text there.
  using String = std::string*;
  // A whole JSON number within 64 bits; fractions, exponents and overflow are refused; null leaves
  // it as it was.
  using Int64 = std::int64_t*;
  // Any JSON value, kept as the body's own bytes for a later parser (written out again, a number
  // beyond a double would no longer be JSON); absent leaves nullopt.
  using Raw = std::optional<std::string>*;

  std::string_view name;
  std::variant<String, Int64, Raw> out;
};

// True when `body` decodes into `fields`; on false the outputs may be partly filled.
bool decodeJSON(std::string_view body, std::initializer_list<BodyField> fields);

// The request's body through decodeJSON; a body over the limit in force is invalid.
bool decodeBody(const http::Request& req, std::initializer_list<BodyField> fields);

}  // namespace kivaro::server
