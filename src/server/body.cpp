#include "server/body.hpp"

#include <boost/json.hpp>

#include "common/ascii.hpp"

namespace kivaro::server {

namespace {

namespace json = boost::json;

bool assign(const json::value& v, const BodyField& f) {
  struct Visitor {
    const json::value& v;
    bool operator()(BodyField::String out) const {
      if (v.is_null()) return true;
      if (!v.is_string()) return false;
      const json::string& s = v.get_string();
      if (std::string_view(s).find('\0') != std::string_view::npos) return false;
      out->assign(s.data(), s.size());
      return true;
    }
    bool operator()(BodyField::Int64 out) const {
      if (v.is_null()) return true;
      if (!v.is_int64()) return false;  // uint64 beyond the range, or a fraction/exponent (double)
      *out = v.get_int64();
      return true;
    }
    bool operator()(BodyField::Raw out) const {
      *out = json::serialize(v);
      return true;
    }
  };
  return std::visit(Visitor{v}, f.out);
}

}  // namespace

bool decodeJSON(std::string_view body, std::initializer_list<BodyField> fields) {
  json::parse_options opts;
  // Deep enough for any honest body; the bound keeps a hostile one from costing much.
  opts.max_depth = 64;
  json::stream_parser p({}, opts);
  json::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  if (ec) return false;
  // Only a scalar can still be open here ("12" needs the end to know it is complete).
  if (!p.done()) {
    p.finish(ec);
    if (ec) return false;
  }
  const json::value v = p.release();
  if (v.is_null()) return true;  // like an object without members
  if (!v.is_object()) return false;
  bool ok = true;
  // In member order, so that of two spellings of one name the later wins.
  for (const auto& member : v.get_object()) {
    for (const auto& f : fields) {
      if (!ascii::EqualFold(member.key(), f.name)) continue;
      if (!assign(member.value(), f)) ok = false;
      break;
    }
  }
  return ok;
}

bool decodeBody(const http::Request& req, std::initializer_list<BodyField> fields) {
  auto body = req.Body();
  if (!body) return false;
  return decodeJSON(*body, fields);
}

}  // namespace kivaro::server
