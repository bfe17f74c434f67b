/*
 * Parses and tests IP addresses, ranges, host names and ports. Both address families end up as
 * sixteen bytes, so one bitwise comparison serves them both. ParsePrefix builds on ParseAddr and
 * clears the host bits, which Prefix::Contains relies on; PrefixList asks its entries in turn
 * until one matches. Malformed text yields nullopt or false.
 */
#include "common/netaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

namespace kivaro::netaddr {

namespace {

constexpr std::array<std::uint8_t, 12> kV4Mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isV4(std::string_view text) { return text.find(':') == std::string_view::npos; }

}  // namespace

std::optional<Addr> ParseAddr(std::string_view text) {
  // inet_pton needs a terminated string, so it would stop at a NUL inside the text and take
  // "10.0.0.1\0anything" for 10.0.0.1; 45 characters is the longest IPv6 text.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string s(text);
  Addr a;
  if (isV4(text)) {
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    std::copy(kV4Mapped.begin(), kV4Mapped.end(), a.bytes.begin());
    std::memcpy(a.bytes.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(a.bytes.data(), &v6, 16);
  return a;
}

bool Prefix::Contains(const Addr& a) const {
  for (int i = 0; i < 16; ++i) {
    const int left = bits - i * 8;
    if (left <= 0) break;
    const auto mask = static_cast<std::uint8_t>(left >= 8 ? 0xff : 0xff << (8 - left));
    if ((a.bytes[i] & mask) != base.bytes[i]) return false;
  }
  return true;
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  const auto slash = text.find('/');
  const auto addr = ParseAddr(text.substr(0, slash));
  if (!addr) return std::nullopt;
  // IPv4 lengths shift by the 96 bits of the mapped form: "/8" is stored as 104, and a bare
  // address gets 32 + 96 = 128.
  const int offset = isV4(text.substr(0, slash)) ? 96 : 0;
  int bits = 128 - offset;
  if (slash != std::string_view::npos) {
    const auto len = text.substr(slash + 1);
    const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits, 10);
    if (len.empty() || ec != std::errc() || end != len.data() + len.size() || bits < 0 ||
        bits > 128 - offset || len.front() == '+')
      return std::nullopt;
  }
  Prefix p{.base = *addr, .bits = bits + offset};
  // Host bits are cleared rather than refused: "10.1.2.3/8" means what its writer meant.
  for (int i = 0; i < 16; ++i) {
    const int left = p.bits - i * 8;
    const auto mask = static_cast<std::uint8_t>(left >= 8 ? 0xff : left <= 0 ? 0 : 0xff << (8 - left));
    p.base.bytes[i] &= mask;
  }
  return p;
}

bool PrefixList::Contains(const Addr& a) const {
  return std::any_of(prefixes_.begin(), prefixes_.end(), [&](const Prefix& p) { return p.Contains(a); });
}

bool PrefixList::HasCatchAll() const {
  Addr zero;
  std::copy(kV4Mapped.begin(), kV4Mapped.end(), zero.bytes.begin());
  return std::any_of(prefixes_.begin(), prefixes_.end(),
                     [&](const Prefix& p) { return p.bits <= 96 && p.Contains(zero); });
}

bool IsLoopback(const Addr& a) {
  static constexpr Prefix kV4{.base = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 0}},
                              .bits = 96 + 8};
  static constexpr Addr kV6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  return a == kV6 || kV4.Contains(a);
}

bool IsV4(const Addr& a) {
  return std::equal(kV4Mapped.begin(), kV4Mapped.end(), a.bytes.begin());
}

std::string Network(const Addr& a) {
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (IsV4(a)) {
    const std::array<std::uint8_t, 4> net{a.bytes[12], a.bytes[13], a.bytes[14], 0};
    inet_ntop(AF_INET, net.data(), out.data(), out.size());
    return std::string(out.data()) + "/24";
  }
  std::array<std::uint8_t, 16> net{};
  std::copy_n(a.bytes.begin(), 6, net.begin());
  inet_ntop(AF_INET6, net.data(), out.data(), out.size());
  return std::string(out.data()) + "/48";
}

bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  while (true) {
    // A trailing dot leaves an empty host for the next round, whose empty label is refused, as is
    // the one in "a..b".
    const auto dot = host.find('.');
    const auto label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (const char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.front() < '0' || text.front() > '9')
    return std::nullopt;
  // With five digits at most, v cannot exceed 99999 before the range check; leading zeros pass, so
  // "00080" is 80.
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace kivaro::netaddr
