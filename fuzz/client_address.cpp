// The client-address walk over X-Forwarded-For, the CIDR ranges of trusted proxies, and the key
// per-address budgets count under, on untrusted text. Lines of the input: the trusted ranges
// (comma-separated), the peer's "host:port", then one X-Forwarded-For field per line.
#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "common/ascii.hpp"
#include "common/netaddr.hpp"
#include "http/request.hpp"
#include "ratelimit/address.hpp"
#include "server/client.hpp"

namespace netaddr = kivaro::netaddr;
namespace ascii = kivaro::ascii;

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto cut = s.find(sep);
    out.push_back(s.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    s.remove_prefix(cut + 1);
  }
}

bool isMapped(const netaddr::Addr& a) {
  for (int i = 0; i < 10; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

std::string format(const netaddr::Addr& a) {
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (isMapped(a))
    inet_ntop(AF_INET, a.bytes.data() + 12, out.data(), out.size());
  else
    inet_ntop(AF_INET6, a.bytes.data(), out.data(), out.size());
  return out.data();
}

// An accepted address is the whole text and reads back as itself.
std::optional<netaddr::Addr> checkedAddr(std::string_view text) {
  const auto a = netaddr::ParseAddr(text);
  if (!a) return a;
  FUZZ_CHECK(text.find('\0') == std::string_view::npos);
  const auto again = netaddr::ParseAddr(format(*a));
  FUZZ_CHECK(again && *again == *a);
  return a;
}

void checkPrefix(std::string_view text, const netaddr::Prefix& p) {
  FUZZ_CHECK(p.bits >= 0 && p.bits <= 128);
  FUZZ_CHECK(p.Contains(p.base));
  for (int bit = p.bits; bit < 128; ++bit)
    FUZZ_CHECK((p.base.bytes[bit / 8] & (0x80 >> (bit % 8))) == 0);
  const auto addr = checkedAddr(text.substr(0, text.find('/')));
  FUZZ_CHECK(addr && p.Contains(*addr));
  // One bit flipped inside the range stays in it; the last bit of the prefix flipped leaves it.
  netaddr::Addr a = *addr;
  if (p.bits < 128) {
    a.bytes[15] ^= 1;
    FUZZ_CHECK(p.Contains(a));
    a = *addr;
  }
  if (p.bits > 0) {
    a.bytes[(p.bits - 1) / 8] ^= static_cast<std::uint8_t>(0x80 >> ((p.bits - 1) % 8));
    FUZZ_CHECK(!p.Contains(a));
  }
}

void checkAddressKey(std::string_view ip) {
  const std::string key = kivaro::ratelimit::AddressKey(ip);
  const auto addr = netaddr::ParseAddr(ascii::TrimBlanks(ip));
  // The budgets and the address walk agree on what is an address.
  if (!addr) {
    FUZZ_CHECK(key == ip);
    return;
  }
  if (isMapped(*addr)) {
    FUZZ_CHECK(key == format(*addr));
    return;
  }
  FUZZ_CHECK(key.ends_with("/64"));
  // Every address of the /64 counts under the one key.
  netaddr::Addr other = *addr;
  for (int i = 8; i < 16; ++i) other.bytes[i] ^= static_cast<std::uint8_t>(0xa5 + i);
  FUZZ_CHECK(kivaro::ratelimit::AddressKey(format(other)) == key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = split(std::string_view(reinterpret_cast<const char*>(data), size), '\n');
  std::vector<netaddr::Prefix> prefixes;
  for (const auto entry : split(lines[0], ',')) {
    if (const auto p = netaddr::ParsePrefix(entry)) {
      checkPrefix(entry, *p);
      prefixes.push_back(*p);
    }
  }
  const netaddr::PrefixList trusted(prefixes);
  if (lines.size() < 2) return 0;

  kivaro::http::Request req;
  req.remote_addr = std::string(lines[1]);
  // The fields as one list; an empty field before any other adds nothing to it.
  std::string list;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    req.headers.Add("X-Forwarded-For", std::string(lines[i]));
    if (!list.empty()) list += ',';
    list += lines[i];
  }
  const auto c = kivaro::server::resolveClient(req, trusted);
  FUZZ_CHECK(!c.HTTPS);  // no TLS, and no X-Forwarded-Proto was sent

  // The peer's host: "[v6]:port" or "host:port", else the whole text.
  std::string_view peer = lines[1];
  if (peer.starts_with('[')) {
    const auto end = peer.find(']');
    if (end != std::string_view::npos && end + 1 < peer.size() && peer[end + 1] == ':' &&
        peer.find_first_of("[]", end + 2) == std::string_view::npos)
      peer = peer.substr(1, end - 1);
  } else if (const auto colon = peer.rfind(':');
             colon != std::string_view::npos &&
             peer.substr(0, colon).find(':') == std::string_view::npos &&
             peer.find_first_of("[]") == std::string_view::npos) {
    peer = peer.substr(0, colon);
  }
  const auto peerAddr = checkedAddr(peer);
  const bool viaProxy = peerAddr && trusted.Contains(*peerAddr);
  FUZZ_CHECK(c.ViaTrustedProxy == viaProxy);

  // From the right, past the trusted proxies, to the first hop that is not one: a hop that does
  // not read as an address ends the walk at the peer; all of them trusted, the leftmost.
  std::string_view expected = peer;
  if (viaProxy && !ascii::TrimBlanks(list).empty()) {
    const auto entries = split(list, ',');
    for (std::size_t i = entries.size(); i-- > 0;) {
      const auto entry = ascii::TrimBlanks(entries[i]);
      const auto a = checkedAddr(entry);
      if (!a) break;
      if (!trusted.Contains(*a) || i == 0) {
        expected = entry;
        break;
      }
    }
  }
  FUZZ_CHECK(c.IP == expected);

  checkAddressKey(c.IP);
  for (std::size_t i = 1; i < lines.size(); ++i) checkAddressKey(lines[i]);
  return 0;
}
