#include "server/json.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "common/quote.hpp"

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
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  // "1e-07" reads better as "1e-7".
  if (const auto e = text.find('e'); sci && e != std::string_view::npos && e + 3 < text.size() &&
                                     text[e + 2] == '0') {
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

}  // namespace kivaro::server
