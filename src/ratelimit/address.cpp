/*
 * Reduces a client address to one spelling by parsing it and printing it back, so that different
 * spellings of one address share a key.
 */
#include "ratelimit/address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "common/ascii.hpp"

namespace kivaro::ratelimit {

std::string AddressKey(std::string_view ip) {
  const std::string text(ascii::TrimBlanks(ip));
  // inet_pton would stop at a NUL and count "192.0.2.1\0x" as 192.0.2.1.
  if (text.find('\0') != std::string::npos) return std::string(ip);
  std::array<char, INET6_ADDRSTRLEN> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    inet_ntop(AF_INET, &v4, out.data(), out.size());
    return out.data();
  }
  in6_addr v6{};
  // Unparsable text comes back as given, with its blanks.
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(ip);
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // The IPv4 address is the last four of the sixteen bytes.
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    inet_ntop(AF_INET, &v4, out.data(), out.size());
    return out.data();
  }
  // Every host in one /64 gets the same key.
  std::memset(&v6.s6_addr[8], 0, 8);
  inet_ntop(AF_INET6, &v6, out.data(), out.size());
  return std::string(out.data()) + "/64";
}

}  // namespace kivaro::ratelimit
