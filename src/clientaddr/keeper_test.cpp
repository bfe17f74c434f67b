#include "clientaddr/keeper.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace kivaro::clientaddr {
namespace {

config::Config withForm(config::AddressForm form) {
  config::Config c;
  c.SessionHMACKey = std::string(32, 's');
  c.AuditAddresses = form;
  return c;
}

TEST(Keeper, FullAndNetworkForms) {
  struct Case { config::AddressForm form; std::string ip, want; };
  using F = config::AddressForm;
  const Case cases[] = {
      {F::Full, "203.0.113.7", "203.0.113.7"},
      {F::Full, "::ffff:203.0.113.7", "::ffff:203.0.113.7"},  // as today: not rewritten
      {F::Full, "2001:db8::1", "2001:db8::1"},
      {F::Full, "", ""},
      {F::Network, "203.0.113.7", "203.0.113.0/24"},
      {F::Network, "203.0.113.255", "203.0.113.0/24"},
      {F::Network, "::ffff:203.0.113.7", "203.0.113.0/24"},  // a dual-stack socket's IPv4 peer
      {F::Network, "127.0.0.1", "127.0.0.0/24"},
      {F::Network, "2001:db8:abcd:12::1", "2001:db8:abcd::/48"},
      {F::Network, "2001:DB8:1:ffff:3:4:5:6", "2001:db8:1::/48"},
      {F::Network, "2001:db8::1", "2001:db8::/48"},
      {F::Network, "::1", "::/48"},
      {F::Network, "", ""},
      {F::Network, "not-an-ip", "not-an-ip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " as " + std::to_string(int(c.form)));
    EXPECT_EQ(Keeper(withForm(c.form)).Kept(c.ip), c.want);
  }
}

// One address is one value, however it is spelt and whichever instance writes it; another
// address, or another key, is another value.
TEST(Keeper, KeyedGroupsOneAddressAndHidesIt) {
  const auto cfg = withForm(config::AddressForm::Keyed);
  const Keeper keeper(cfg);
  const std::string v4 = keeper.Kept("203.0.113.7");
  EXPECT_TRUE(std::regex_match(v4, std::regex("k:[0-9a-f]{16}"))) << v4;
  EXPECT_EQ(keeper.Kept("::ffff:203.0.113.7"), v4);
  EXPECT_EQ(Keeper(cfg).Kept("203.0.113.7"), v4);  // a restart, or another instance
  EXPECT_EQ(keeper.Kept("2001:DB8:0:0::1"), keeper.Kept("2001:db8::1"));

  std::vector<std::string> apart = {v4,
                                    keeper.Kept("203.0.113.8"),
                                    keeper.Kept("2001:db8::1"),
                                    keeper.Kept("not-an-ip")};
  EXPECT_EQ(keeper.Kept(""), "");

  auto otherKey = cfg;
  otherKey.SessionHMACKey = std::string(32, 'z');
  apart.push_back(Keeper(otherKey).Kept("203.0.113.7"));
  // The TOTP key, once set, is the root, so rotating the session key leaves the values alone.
  auto totpRoot = cfg;
  totpRoot.TOTPEncryptionKey = std::string(32, 't');
  const std::string underTOTP = Keeper(totpRoot).Kept("203.0.113.7");
  apart.push_back(underTOTP);
  totpRoot.SessionHMACKey = std::string(32, 'z');
  EXPECT_EQ(Keeper(totpRoot).Kept("203.0.113.7"), underTOTP);

  for (std::size_t i = 0; i < apart.size(); ++i)
    for (std::size_t j = i + 1; j < apart.size(); ++j)
      EXPECT_NE(apart[i], apart[j]) << i << " " << j;
  for (const auto& v : apart) EXPECT_TRUE(v.starts_with(KeyedPrefix)) << v;
}

// The trail groups rows across versions of the service only while the derivation stays put. The
// value was worked out apart from this code: HKDF-SHA-256 (empty salt, the label as info) of the
// key, then HMAC-SHA-256 of "a" and the address's IPv4-mapped bytes, its first 8 bytes in hex.
TEST(Keeper, KeyedValueIsStableAcrossVersions) {
  EXPECT_EQ(Keeper(withForm(config::AddressForm::Keyed)).Kept("192.0.2.1"), "k:7719888840135344");
}

}  // namespace
}  // namespace kivaro::clientaddr
