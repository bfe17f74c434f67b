#include "clientaddr/keeper.hpp"

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/netaddr.hpp"

namespace kivaro::clientaddr {
namespace {

constexpr std::string_view kLabel = "kivaro client address v1";
constexpr std::size_t kKeyBytes = 32;
// 64 bits: apart for any two addresses a trail will ever hold, and short enough to read.
constexpr std::size_t kDigestBytes = 8;

}  // namespace

Keeper::Keeper(const config::Config& cfg)
    : form_(cfg.AuditAddresses),
      key_(form_ == config::AddressForm::Keyed
               ? crypto::HkdfSha256(cfg.AtRestKey(), {}, kLabel, kKeyBytes)
               : std::string()) {}

std::string Keeper::Kept(std::string_view ip) const {
  if (form_ == config::AddressForm::Full || ip.empty()) return std::string(ip);
  const auto addr = netaddr::ParseAddr(ip);
  if (form_ == config::AddressForm::Network)
    return addr ? netaddr::Network(*addr) : std::string(ip);
  // The tag keeps an address's sixteen bytes apart from a text that happens to spell them.
  const std::string input = addr ? "a" + std::string(addr->bytes.begin(), addr->bytes.end())
                                 : "t" + std::string(ip);
  const std::string mac = crypto::HmacSha256(key_, input);
  return std::string(KeyedPrefix) + encoding::HexEncode(mac.substr(0, kDigestBytes));
}

}  // namespace kivaro::clientaddr
