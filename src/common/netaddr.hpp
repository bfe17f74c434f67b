#pragma once
// IP addresses and CIDR ranges, as the list of trusted proxies names them. Parsing is the C
// library's (inet_pton), so only the standard textual forms are accepted: no zone, no port.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivaro::netaddr {

// Always sixteen bytes: an IPv4 address is held as its IPv4-mapped IPv6 form, so "1.2.3.4" and
// "::ffff:1.2.3.4" are one address, as they are one peer on a dual-stack socket.
struct Addr {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Addr&) const = default;
};

std::optional<Addr> ParseAddr(std::string_view text);

struct Prefix {
  Addr base;  // host bits cleared
  int bits = 0;  // out of 128; an IPv4 "/n" is stored as 96 + n
  bool Contains(const Addr& a) const;
};

// "10.0.0.0/8", "2001:db8::/32", or a bare address (a range of one). nullopt when malformed or
// the length is out of range for the family.
std::optional<Prefix> ParsePrefix(std::string_view text);

class PrefixList {
 public:
  PrefixList() = default;
  explicit PrefixList(std::vector<Prefix> prefixes) : prefixes_(std::move(prefixes)) {}
  bool Contains(const Addr& a) const;
  bool empty() const { return prefixes_.empty(); }
  // Whether one entry spans every IPv4 address (0.0.0.0/0, ::/0, or anything as wide).
  bool HasCatchAll() const;

 private:
  std::vector<Prefix> prefixes_;
};

// 127.0.0.0/8 or ::1.
bool IsLoopback(const Addr& a);

// Whether `a` is an IPv4 address (held in its IPv4-mapped form).
bool IsV4(const Addr& a);

// The network `a` is in, as CIDR text: an IPv4 address (IPv4-mapped ones too) as its /24
// ("192.0.2.0/24"), an IPv6 address as its /48 ("2001:db8:1::/48"), the prefix in the C
// library's canonical form.
std::string Network(const Addr& a);

// A host name as RFC 1123 spells one, in lower case: dot-separated labels of 1 to 63 letters,
// digits and hyphens, none starting or ending with a hyphen, 253 bytes at most, no dot at either
// end. What a cookie domain, a redirect host and a return address's host must be.
bool IsHostName(std::string_view host);

// A port number, 1 to 65535, in decimal digits only (no sign, no blank). nullopt otherwise.
std::optional<std::uint16_t> ParsePort(std::string_view text);

}  // namespace kivaro::netaddr
