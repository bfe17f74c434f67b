/*
 * Pins down the signed session cookie from end to end: the form of fresh identifiers, the
 * signature, the parsing of good and damaged values, the choice among several cookies and the
 * exact header text. Most checks start from a value built by CookieValue with one fixed key and
 * identifier, then alter one part and expect either the identifier or a particular error. No
 * database is involved.
 */
#include "session/cookie.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <set>
#include <string>

#include "common/timefmt.hpp"
#include "session/session.hpp"

namespace kivaro::session {
namespace {

const std::string kKey(32, 'k');
const std::string kID(64, 'a');

TEST(GenerateID, IsSixtyFourLowerHexAndFresh) {
  // A set drops duplicates, so its final size of 50 shows that no identifier came twice.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = GenerateID();
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_EQ(id->size(), 64u);
    for (char c : *id) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Sign, IsLowerHexHmacOfTheText) {
  // HMAC-SHA-256 with key "key" over "The quick brown fox jumps over the lazy dog".
  EXPECT_EQ(Sign("The quick brown fox jumps over the lazy dog", "key"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(ParseCookie, SplitsVerifiesAndClassifies) {
  const std::string good = CookieValue(kID, kKey);
  // 64 characters of identifier, the dot and 64 hex digits of signature: 64 + 1 + 64 = 129.
  ASSERT_EQ(good.size(), 129u);
  std::string upper = good;
  // Starts at index 65, just past the dot: the identifier is the signed text, and changing its
  // case would break the signature.
  for (auto i = kID.size() + 1; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  std::string flipped = good;  // one character of the identifier changed
  flipped[10] = 'b';
  const std::string sig = Sign(kID, kKey);
  const std::string otherID(64, 'c');

  struct Case {
    std::string name, value;
    const Sentinel* want;  // nullptr: accepted, giving kID
  };
  // Without a dot the value counts as no cookie; with one, whatever does not verify is a bad
  // signature. Lengths matter too: 62 hex digits decode to 31 bytes and the added "00" makes 33,
  // while the hash has 32. A lone dot gives an empty identifier with an empty signature.
  const Case cases[] = {
      {"valid", good, nullptr},
      {"upper-case signature", upper, nullptr},
      {"changed identifier", flipped, &ErrInvalidSignature},
      {"another key", CookieValue(kID, std::string(32, 'z')), &ErrInvalidSignature},
      {"no separator is no cookie", kID + sig, &ErrNoSession},
      {"empty value is no cookie", "", &ErrNoSession},
      {"huge value without separator", std::string(1 << 20, 'a'), &ErrNoSession},
      {"only the first dot splits", good + ".x", &ErrInvalidSignature},
      {"many dots", kID + "...." + sig, &ErrInvalidSignature},
      {"just a dot", ".", &ErrInvalidSignature},
      {"non-hex signature", kID + "." + std::string(64, 'g'), &ErrInvalidSignature},
      {"odd-length signature", kID + "." + sig.substr(1), &ErrInvalidSignature},
      {"short signature", kID + "." + sig.substr(0, 62), &ErrInvalidSignature},
      {"signature with a trailing extra byte", good + "00", &ErrInvalidSignature},
      {"huge signature", kID + "." + std::string(1 << 20, 'f'), &ErrInvalidSignature},
      {"signature of another id", otherID + "." + sig, &ErrInvalidSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCookie(c.value, kKey);
    ASSERT_EQ(got.has_value(), c.want == nullptr);
    if (got) EXPECT_EQ(*got, kID);
    else EXPECT_TRUE(got.error().is(*c.want)) << got.error().message();
  }
}

TEST(ParseCookie, IdentifierFormIsLeftToTheStore) {
  // Any text that was signed verifies; an unknown identifier fails later, at the lookup.
  auto got = ParseCookie(CookieValue("not-an-id", kKey), kKey);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "not-an-id");
}

TEST(IDFromRequest, UsesTheFirstSidCookie) {
  const std::string good = CookieValue(kID, kKey);
  const std::string bad = CookieValue(kID, std::string(32, 'z'));
  struct Case {
    std::string name;
    std::vector<std::string> cookieHeaders;
    const Sentinel* want;
  };
  // A bad first value is not rescued by a good one after it, whether both stand in one header or
  // in two.
  const Case cases[] = {
      {"no cookie header", {}, &ErrNoSession},
      {"other cookies only", {"a=1; b=2"}, &ErrNoSession},
      {"among others", {"a=1; sid=" + good + "; b=2"}, nullptr},
      {"first of two in one header", {"sid=" + good + "; sid=" + bad}, nullptr},
      {"bad one first", {"sid=" + bad + "; sid=" + good}, &ErrInvalidSignature},
      {"first header wins", {"sid=" + bad, "sid=" + good}, &ErrInvalidSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    // Add keeps earlier headers of the same name, which the two-header case needs.
    for (const auto& h : c.cookieHeaders) req.headers.Add("Cookie", h);
    auto got = IDFromRequest(req, kKey);
    ASSERT_EQ(got.has_value(), c.want == nullptr);
    if (got) EXPECT_EQ(*got, kID);
    else EXPECT_TRUE(got.error().is(*c.want)) << got.error().message();
  }
}

TEST(SetCookie, IssuingAndClearingAttributes) {
  // 2030-01-02T03:04:05.678Z: the fraction is dropped in Expires.
  const auto expires = timefmt::Time(std::chrono::seconds(1893553445)) + std::chrono::milliseconds(678);
  const std::string value = CookieValue(kID, kKey);

  http::Response dev;
  // Without the secure flag and a domain, both attributes must be missing altogether, not present
  // and empty.
  SetCookie(dev, kID, kKey, expires, false);
  EXPECT_EQ(dev.headers.Get("Set-Cookie"),
            "sid=" + value + "; Path=/; Expires=Wed, 02 Jan 2030 03:04:05 GMT; HttpOnly; SameSite=Lax");

  http::Response prod;
  SetCookie(prod, kID, kKey, expires, true);
  EXPECT_EQ(prod.headers.Get("Set-Cookie"),
            "sid=" + value +
                "; Path=/; Expires=Wed, 02 Jan 2030 03:04:05 GMT; HttpOnly; Secure; SameSite=Lax");

  http::Response cleared;
  ClearCookie(cleared);
  EXPECT_EQ(cleared.headers.Get("Set-Cookie"), "sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");

  // A shared domain: both name it, or the clearing cookie would not replace the issued one.
  http::Response shared;
  SetCookie(shared, kID, kKey, expires, true, "example.com");
  ClearCookie(shared, "example.com");
  // Both calls add a header instead of replacing one, so issuing comes first and clearing second.
  const auto both = shared.headers.Values("Set-Cookie");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], "sid=" + value + "; Domain=example.com; Path=/; Expires=Wed, 02 Jan 2030 03:04:05 GMT; "
                     "HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(both[1], "sid=; Domain=example.com; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

}  // namespace
}  // namespace kivaro::session
