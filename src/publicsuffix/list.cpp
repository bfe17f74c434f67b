/*
 * Answers whether a host name is itself a public suffix, from rules read out of a text list. Parse
 * files each rule in one of three sets, after labels with non-ASCII bytes have been turned into
 * their Punycode form. IsPublic then looks up plain strings in those sets. Nothing here changes
 * case, so the host and the rules must already be spelled alike.
 */
#include "publicsuffix/list.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/utf8.hpp"

namespace kivaro::publicsuffix {

namespace {

// RFC 3492's parameters for Punycode.
constexpr std::uint64_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint64_t kInitialBias = 72, kInitialN = 128;

// Derives the bias for the next number from the delta just written. For a first delta of 745 over
// 6 points: 745 / 700 = 1, 1 + 1 / 6 = 1, and 36 * 1 / 39 = 0.
std::uint64_t adapt(std::uint64_t delta, std::uint64_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint64_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char digit(std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::string punycode(const std::vector<char32_t>& in) {
  std::string out;
  for (const char32_t c : in)
    if (c < 0x80) out += static_cast<char>(c);
  const std::uint64_t basic = out.size();
  // Without ASCII characters there is no separator either, as in "55qx5d".
  if (basic > 0) out += '-';
  std::uint64_t n = kInitialN, delta = 0, bias = kInitialBias, handled = basic;
  while (handled < in.size()) {
    std::uint64_t m = UINT64_MAX;
    for (const char32_t c : in)
      if (c >= n) m = std::min<std::uint64_t>(m, c);
    // Each code point value skipped counts once per insertion position: for "bücher", (252 - 128)
    // * 6 = 744, and the "b" in front makes it 745.
    delta += (m - n) * (handled + 1);
    n = m;
    for (const char32_t c : in) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint64_t q = delta;
      // Lowest digit first: 745 with bias 72 gives the digits 10, 21 and 0, which is "kva".
      for (std::uint64_t k = kBase;; k += kBase) {
        const std::uint64_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    // Steps over the end position, on to the next code point value.
    ++delta;
    ++n;
  }
  return out;
}

// Each label of a rule in its ASCII form; empty when one cannot be.
std::string asciiName(std::string_view name) {
  std::string out;
  while (true) {
    const auto dot = name.find('.');
    const auto label = ASCIILabel(name.substr(0, dot));
    // An empty label, as a doubled or trailing dot leaves, drops the whole name too.
    if (label.empty()) return {};
    out += label;
    if (dot == std::string_view::npos) return out;
    out += '.';
    name.remove_prefix(dot + 1);
  }
}

std::string_view parent(std::string_view host) {
  const auto dot = host.find('.');
  return dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
}

}  // namespace

std::string ASCIILabel(std::string_view label) {
  if (std::ranges::all_of(label, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(label);
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < label.size();) {
    const auto r = utf8::Decode(label, i);
    if (r.value == utf8::kInvalid) return {};
    points.push_back(r.value);
    i += r.size;
  }
  return "xn--" + punycode(points);
}

List List::Parse(std::string_view text) {
  List l;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // npos + 1 would wrap to zero, and a last line without a newline would be read forever.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // The rule is the line's first word; whatever follows a blank is not part of it.
    line = line.substr(0, line.find_first_of(" \t\r"));
    if (line.empty() || line.starts_with("//")) continue;
    if (line.starts_with("!")) {
      if (auto n = asciiName(line.substr(1)); !n.empty()) l.exceptions_.insert(std::move(n));
    } else if (line.starts_with("*.")) {
      if (auto n = asciiName(line.substr(2)); !n.empty()) l.wildcards_.insert(std::move(n));
    } else if (auto n = asciiName(line); !n.empty()) {
      l.rules_.insert(std::move(n));
    }
  }
  return l;
}

List List::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return Parse(text.str());
}

bool List::IsPublic(std::string_view host) const {
  if (host.empty()) return false;
  // An exception at the name or above it settles that the suffix is shorter than the name.
  for (auto h = host; !h.empty(); h = parent(h))
    if (exceptions_.contains(std::string(h))) return false;
  if (rules_.contains(std::string(host))) return true;
  // A wildcard spans exactly one label: "a.b.ck" looks up "b.ck", not "ck".
  if (const auto up = parent(host); !up.empty()) return wildcards_.contains(std::string(up));
  return true;  // one label: the default rule "*"
}

}  // namespace kivaro::publicsuffix
