#pragma once
// JSON answers.
#include <boost/json/fwd.hpp>
#include <string>

#include "http/response.hpp"

namespace kivaro::server {

// Compact JSON with "Content-Type" "application/json" and a trailing newline. Object members go
// out in insertion order, so callers insert map-like keys in ascending byte order. "<", ">", "&",
// U+2028 and U+2029 are escaped, so a body can never be read as markup or break a script.
void writeJSON(http::Response& res, int status, const boost::json::value& value);
// The body writeJSON sends, for callers and tests that need the bytes.
std::string encodeJSON(const boost::json::value& value);

}  // namespace kivaro::server
