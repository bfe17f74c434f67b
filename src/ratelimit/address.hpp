#pragma once
// How a client address is counted by the per-address budgets.
#include <string>
#include <string_view>

namespace kivaro::ratelimit {

// The part of a client address its per-address budgets are counted under: an IPv6 address
// counts as its /64 ("2001:db8:1:2::/64"), since one subscriber is commonly handed a whole /64;
// IPv4 and IPv4-mapped IPv6 ("::ffff:192.0.2.1") count as the IPv4 address. Anything that does
// not parse as an address is kept as it is.
std::string AddressKey(std::string_view ip);

}  // namespace kivaro::ratelimit
