/*
 * Stores header fields, hands out a request's body, query parameters and cookies, and holds the
 * text parsers behind them. ParseTarget splits a request target into a decoded path and a raw
 * query; the query stays encoded until Query splits it and decodes it pair by pair. Cookies takes
 * the Cookie fields from Headers::Values and runs ParseCookies on each line. PercentDecode and
 * EscapePath turn path text one way and back. A bad escape comes back as nullopt and a refused
 * target as an error.
 */
#include <algorithm>
#include <cctype>

#include "common/ascii.hpp"
#include "http/parse.hpp"
#include "http/request.hpp"

namespace kivaro::http {

using ascii::EqualFold;

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // The first field of that name keeps its place; later ones go.
  auto first = std::ranges::find_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // An index, since the iterator is no use once fields are moved out. For i > keep,
  // kept[keep].first holds the name that was moved from the parameter. With A, Set-Cookie, B,
  // set-cookie and keep = 1, the result is A, the new field, B.
  const auto keep = static_cast<std::size_t>(first - fields_.begin());
  std::vector<std::pair<std::string, std::string>> kept;
  kept.reserve(fields_.size());
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i == keep) kept.emplace_back(std::move(name), std::move(value));
    else if (i < keep || !EqualFold(fields_[i].first, kept[keep].first)) kept.push_back(std::move(fields_[i]));
  }
  fields_ = std::move(kept);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::ranges::any_of(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// The views point into fields_, so a later Add, Set or Del can leave them dangling.
std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.emplace_back(v);
  return out;
}

Result<std::string_view> Request::Body() const {
  // A body of exactly body_limit_ bytes passes; one cut short by the server fails whatever the
  // limit.
  if (overflowed_ || body_.size() > body_limit_) {
    // Mutable, as Body is const. Raising the limit afterwards does not clear it.
    body_limit_hit_ = true;
    return Unexpected(ErrBodyTooLarge);
  }
  return std::string_view(body_);
}

std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    // Split first and decode after, so an encoded %26 or %3D stays inside its key or value.
    // Without an '&', npos makes substr take all that is left.
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    // A pair whose value does not decode is skipped, as if it were absent.
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (value) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Request::Cookies(std::string_view name) const {
  std::vector<std::string> out;
  for (auto line : headers.Values("Cookie"))
    for (auto& [k, v] : ParseCookies(line))
      if (k == name) out.push_back(std::move(v));
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: for "%41" i + 2 is 2, below the size 3; for "%4" it equals the
      // size and decoding fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = ascii::HexValue(s[i + 1]), lo = ascii::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // '%' is not in the list, so the input must be a decoded path: an escape already in it would
    // be escaped twice. '?' and '#' are left out because they would end the path.
    const bool bare = std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/").find(ch) != std::string_view::npos;
    // isalnum depends on the C locale and may accept high bytes; the bound at 0x80 gets them
    // escaped all the same.
    if (bare && c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<Target> ParseTarget(std::string_view target) {
  // This path does not begin with '/', so Router::resolve answers it with 400.
  if (target == "*") return Target{"*", {}};
  std::string_view rest = target;
  if (rest.empty()) return Unexpected(ErrBadRequest);
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    auto sep = rest.find("://");
    if (sep == std::string_view::npos || sep == 0) return Unexpected(ErrBadRequest);
    for (char c : rest.substr(0, sep))
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
        return Unexpected(ErrBadRequest);
    rest.remove_prefix(sep + 3);
    auto pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  }
  auto q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  Target t;
  if (q != std::string_view::npos) t.raw_query = std::string(rest.substr(q + 1));
  auto path = PercentDecode(rawPath.empty() ? std::string_view("/") : rawPath);
  if (!path) return Unexpected(ErrBadRequest);
  t.path = std::move(*path);
  return t;
}

std::vector<std::pair<std::string, std::string>> ParseCookies(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = ascii::TrimBlanks(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    if (part.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives the value "b=c", "flag" an empty value, and "=x" is
    // dropped for want of a name.
    auto eq = part.find('=');
    std::string_view name = ascii::TrimBlanks(part.substr(0, eq));
    if (name.empty()) continue;
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : ascii::TrimBlanks(part.substr(eq + 1));
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace kivaro::http
