#include "server/body.hpp"

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/ascii.hpp"

namespace kivaro::server {

namespace {

namespace json = boost::json;

// Where one value starts and ends in text the parser has already accepted: strings are skipped
// escape by escape, containers by their depth, scalars up to the next delimiter.
std::size_t valueEnd(std::string_view text, std::size_t at) {
  const auto stringEnd = [&](std::size_t i) {  // i just past the opening quote
    for (; i < text.size(); ++i) {
      if (text[i] == '\\') ++i;
      else if (text[i] == '"') return i + 1;
    }
    return i;
  };
  if (at >= text.size()) return text.size();
  if (text[at] == '"') return stringEnd(at + 1);
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size();) {
      const char c = text[i];
      if (c == '"') {
        i = stringEnd(i + 1);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return text.size();
  }
  const auto end = text.find_first_of(",}] \t\n\r", at);
  return end == std::string_view::npos ? text.size() : end;
}

std::size_t skipBlanks(std::string_view text, std::size_t at) {
  const auto i = text.find_first_not_of(" \t\n\r", at);
  return i == std::string_view::npos ? text.size() : i;
}

struct MemberText {
  std::string name;       // decoded
  std::string_view value;  // as it stands in the body
};

// The top-level object's members as they stand in `text`, in member order. `text` must be one
// object the parser accepted, so that every member is found and each name is a JSON string.
std::vector<MemberText> memberTexts(std::string_view text) {
  std::vector<MemberText> out;
  std::size_t i = skipBlanks(text, 0) + 1;  // past "{"
  for (;;) {
    i = skipBlanks(text, i);
    if (i >= text.size() || text[i] == '}') return out;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    const std::size_t nameEnd = valueEnd(text, i);
    json::error_code ec;
    const json::value name = json::parse(text.substr(i, nameEnd - i), ec);
    i = skipBlanks(text, skipBlanks(text, nameEnd) + 1);  // past ":"
    const std::size_t end = valueEnd(text, i);
    if (!ec && name.is_string())
      out.push_back({std::string(name.get_string()), text.substr(i, end - i)});
    i = end;
  }
}

bool assign(const json::value& v, std::string_view text, const BodyField& f) {
  struct Visitor {
    const json::value& v;
    std::string_view text;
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
    // The bytes as sent, not the value written out again: a number beyond a double would come
    // out as "Infinity", which no JSON parser takes.
    bool operator()(BodyField::Raw out) const {
      out->emplace(text);
      return true;
    }
  };
  return std::visit(Visitor{v, text}, f.out);
}

}  // namespace

bool decodeJSON(std::string_view body, std::initializer_list<BodyField> fields) {
  json::parse_options opts;
  // Deep enough for any honest body; the bound keeps a hostile one from costing much.
  opts.max_depth = 64;
  json::stream_parser p({}, opts);
  json::error_code ec;
  const std::size_t used = p.write_some(body.data(), body.size(), ec);
  if (ec) return false;
  // Only a scalar can still be open here ("12" needs the end to know it is complete).
  if (!p.done()) {
    p.finish(ec);
    if (ec) return false;
  }
  const json::value v = p.release();
  if (v.is_null()) return true;  // like an object without members
  if (!v.is_object()) return false;
  // Read only when a member is wanted as it was sent; the first value's bytes alone.
  std::optional<std::vector<MemberText>> texts;
  // The parsed object holds a name given twice once, with the later value: so does its text.
  const auto textOf = [&](std::string_view name) {
    if (!texts) texts = memberTexts(body.substr(0, used));
    std::string_view found;
    for (const auto& m : *texts)
      if (m.name == name) found = m.value;
    return found;
  };
  bool ok = true;
  // In member order, so that of two spellings of one name the later wins.
  for (const auto& member : v.get_object()) {
    for (const auto& f : fields) {
      if (!ascii::EqualFold(member.key(), f.name)) continue;
      const bool raw = std::holds_alternative<BodyField::Raw>(f.out);
      if (!assign(member.value(), raw ? textOf(member.key()) : std::string_view(), f)) ok = false;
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
