/*
 * Feeds fixed inputs to the shared helpers for errors, encodings, hashing, HTML, UTF-8, time and
 * network addresses, and compares the results with values written out here. The tests keep no
 * state between them, so they can run in any order. Where many inputs share one rule, a table or
 * list is looped over, and the trace or streamed text names the entry that failed. Many inputs sit
 * right at a limit, with the last accepted value next to the first refused one, so a change that
 * shifts a limit shows up.
 */
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/error.hpp"
#include "common/html.hpp"
#include "common/netaddr.hpp"
#include "common/timefmt.hpp"
#include "common/utf8.hpp"

namespace kivaro {
namespace {

// Two separate sentinels, so that is() can be shown to match the wrapped one and to refuse the
// other.
inline constexpr Sentinel ErrA{"a failed"};
inline constexpr Sentinel ErrB{"b failed"};

TEST(Error, WrapKeepsIdentityAndCode) {
  Error e = Error(ErrA).Wrap("step one").Wrap("outer");
  // Each Wrap puts its text in front: "a failed" becomes "step one: a failed", then "outer: step
  // one: a failed".
  EXPECT_EQ(e.message(), "outer: step one: a failed");
  EXPECT_TRUE(e.is(ErrA));
  EXPECT_FALSE(e.is(ErrB));
  Error f = Error::Fail("duplicate key", "23505").Wrap("insert user");
  // The code given to Fail has to survive Wrap, since callers further out branch on it.
  EXPECT_TRUE(f.has_code("23505"));
  EXPECT_EQ(f.code(), "23505");
  EXPECT_FALSE(f.has_code("23503"));
}

TEST(Encoding, RoundTripsAndRejects) {
  // The explicit length is needed because the first byte is NUL; built from the bare literal, the
  // string would be empty.
  const std::string bytes("\x00\xff\x10 hello\xfb", 10);
  EXPECT_EQ(encoding::HexDecode(encoding::HexEncode(bytes)), bytes);
  EXPECT_EQ(encoding::HexDecode("ABcd"), std::string("\xab\xcd"));
  // An odd number of digits leaves half a byte over; the next case has the right length but no hex
  // digits.
  EXPECT_FALSE(encoding::HexDecode("abc"));
  EXPECT_FALSE(encoding::HexDecode("zz"));
  // Lengths 0 to 6 reach every remainder of base64's three-byte groups and base32's five-byte
  // groups, the empty input included.
  for (std::size_t n = 0; n < 7; ++n) {
    const std::string b = bytes.substr(0, n);
    EXPECT_EQ(encoding::Base64Decode(encoding::Base64Encode(b)), b);
    EXPECT_EQ(encoding::Base64URLDecode(encoding::Base64URLEncode(b)), b);
    EXPECT_EQ(encoding::Base32Decode(encoding::Base32Encode(b)), b);
  }
  EXPECT_EQ(encoding::Base64Encode("f"), "Zg==");
  // The bits 111110 111111 111100 are the values 62, 63 and 60. The first two are where the URL
  // alphabet differs: the standard form would be "+/8=".
  EXPECT_EQ(encoding::Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(encoding::Base64URLDecode("Zg=="), "f");  // padding tolerated
  EXPECT_FALSE(encoding::Base64Decode("Zg"));         // standard form needs it
  // One character carries six bits, too few for a byte.
  EXPECT_FALSE(encoding::Base64URLDecode("Z"));
  // "Zg" leaves the four bits 0000 after the byte for "f"; "Zh" leaves 0001. Refusing the second
  // keeps one spelling per value.
  EXPECT_FALSE(encoding::Base64URLDecode("Zh"));      // non-zero trailing bits
  EXPECT_FALSE(encoding::Base64URLDecode("a+b/"));
  // Six bytes are 48 bits, which take ten characters. The encoder adds no padding, while the
  // decoder below takes padding and lower case.
  EXPECT_EQ(encoding::Base32Encode("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(encoding::Base32Decode("mzxw6ytboi======"), "foobar");
  // The digit 1 is not in the base32 alphabet, and three characters are not a length that whole
  // bytes produce.
  EXPECT_FALSE(encoding::Base32Decode("MZ1"));
}

TEST(Crypto, HmacAndHkdfMatchPublishedVectors) {
  // RFC 4231 test case 2.
  EXPECT_EQ(encoding::HexEncode(crypto::HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 5869 test case 3 (empty salt and info).
  const std::string ikm(22, '\x0b');
  // 42 bytes are more than one 32-byte SHA-256 output, so the expansion has to run a second round
  // and cut it to ten bytes.
  EXPECT_EQ(encoding::HexEncode(crypto::HkdfSha256(ikm, "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
            "9d201395faa4b61a96c8");
  EXPECT_TRUE(crypto::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(crypto::ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(crypto::ConstantTimeEqual("abc", "ab"));
  auto u = crypto::NewUUIDv4();
  // ASSERT rather than EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(u);
  EXPECT_EQ(u->size(), 36u);
  // Index 14 follows eight digits, a dash, four digits and a dash: it is the version digit.
  EXPECT_EQ((*u)[14], '4');
  EXPECT_NE(*u, *crypto::NewUUIDv4());
}

TEST(Html, EscapesMarkup) {
  // The ampersand in the input becomes &amp;, but those of the entities Escape itself writes must
  // not be escaped again.
  EXPECT_EQ(html::Escape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// Every package reads text through this decoder, so its edges are checked here once.
TEST(UTF8, DecodesOnlyWellFormedSequences) {
  // size is the number of bytes consumed. For malformed input it is 1, so a loop over the text
  // moves on and can pick up again at the next byte.
  struct Case { std::string name, in; char32_t want; std::size_t size; };
  // The overlong rows spell the largest value that belongs in a shorter form: 0x7F in two bytes,
  // 0x7FF in three, 0xFFFF in four. The surrogate row is U+D800, the first of that range, and F4
  // 90 80 80 would be 0x110000, one past the limit.
  const Case cases[] = {
      {"ascii", "A", U'A', 1},
      {"two bytes, smallest", "\xc2\x80", 0x80, 2},
      {"three bytes, largest", "\xef\xbf\xbf", 0xFFFF, 3},
      {"four bytes, largest", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"overlong two", "\xc1\xbf", utf8::kInvalid, 1},
      {"overlong three", "\xe0\x9f\xbf", utf8::kInvalid, 1},
      {"overlong four", "\xf0\x8f\xbf\xbf", utf8::kInvalid, 1},
      {"surrogate", "\xed\xa0\x80", utf8::kInvalid, 1},
      {"past U+10FFFF", "\xf4\x90\x80\x80", utf8::kInvalid, 1},
      {"lead byte F5", "\xf5\x80\x80\x80", utf8::kInvalid, 1},
      {"lone continuation", "\x80", utf8::kInvalid, 1},
      {"truncated", "\xe2\x82", utf8::kInvalid, 1},
      {"continuation missing", "\xe2\x28\xa1", utf8::kInvalid, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const utf8::Rune r = utf8::Decode(c.in, 0);
    EXPECT_EQ(r.value, c.want);
    EXPECT_EQ(r.size, c.size);
    // Valid rows are encoded again and must give the same bytes, which ties Append to Decode.
    if (r.value != utf8::kInvalid) {
      std::string back;
      utf8::Append(back, r.value);
      EXPECT_EQ(back, c.in);
    }
  }
}

TEST(UTF8, StorableTextRefusesWhatATextColumnCannotHold) {
  EXPECT_TRUE(utf8::StorableText("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(utf8::StorableText("a\xff"));
  // C0 80 is an overlong spelling of NUL. The next line holds a real NUL, which is valid UTF-8 but
  // which a PostgreSQL text column refuses.
  EXPECT_FALSE(utf8::StorableText("a\xc0\x80"));
  EXPECT_FALSE(utf8::StorableText(std::string("a\0b", 3)));
  EXPECT_EQ(utf8::ScrubText("caf\xc3\xa9"), "caf\xc3\xa9");
  // The stray byte, the NUL and the cut-off lead byte each turn into one U+FFFD, the bytes EF BF
  // BD.
  EXPECT_EQ(utf8::ScrubText(std::string("a\xff\0\xc3", 4)), "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(UTF8, ScrubTextWithinBytesCutsBetweenCharacters) {
  // max counts bytes of the result, not characters and not bytes of the input.
  struct Case {
    std::string name, in;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"fits", "abc", 3, "abc"},
      {"ASCII cut", "abcdef", 4, "abcd"},
      {"not inside a two-byte character", "ab\xc3\xa9", 3, "ab"},
      {"a whole four-byte character", "a\xf0\x9f\x98\x80", 5, "a\xf0\x9f\x98\x80"},
      {"not inside a four-byte character", "a\xf0\x9f\x98\x80", 4, "a"},
      // A stray byte grows to three once replaced; the cut counts what is kept.
      {"a replacement that would not fit", "ab\xff", 4, "ab"},
      {"a replacement that fits", "ab\xff", 5, "ab\xef\xbf\xbd"},
      {"nothing", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = utf8::ScrubText(c.in, c.max);
    EXPECT_EQ(got, c.want);
    // Whatever the cut, the result must still be storable, so no half character may remain at the
    // end.
    EXPECT_TRUE(utf8::StorableText(got));
  }
}

TEST(TimeFmt, FormatsAndParses) {
  using namespace std::chrono;
  // The 120 microseconds show how each format treats fractions: the HTTP date drops them, and RFC
  // 3339 prints .00012 without the trailing zero.
  const timefmt::Time t = time_point_cast<microseconds>(sys_days{2006y / January / 2}) + 15h + 4min +
                          5s + 120us;
  EXPECT_EQ(timefmt::IMFFixdate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(timefmt::RFC3339NanoUTC(t), "2006-01-02T15:04:05.00012Z");
  EXPECT_EQ(timefmt::RFC3339NanoUTC(timefmt::ZeroTime()), "0001-01-01T00:00:00Z");
  // 17:04 at offset +02 is 15:04 UTC. The space and the short offset are how PostgreSQL prints a
  // timestamp.
  EXPECT_EQ(timefmt::ParseTimestamp("2006-01-02 17:04:05.00012+02"), t);
  EXPECT_EQ(timefmt::ParseTimestamp("2006-01-02T15:04:05.000120Z"), t);
  // The HTTP date has whole seconds only, so the time read back lacks the 120 microseconds.
  EXPECT_EQ(timefmt::ParseIMFFixdate("Mon, 02 Jan 2006 15:04:05 GMT"), t - 120us);
  EXPECT_FALSE(timefmt::ParseTimestamp("2006-13-02T15:04:05Z"));
  EXPECT_FALSE(timefmt::ParseIMFFixdate("Mon, 02 Foo 2006 15:04:05 GMT"));
}

TEST(NetAddr, RangesMatchAcrossFamilies) {
  struct Case {
    std::string range, addr;
    bool in;
  };
  // The /31 and /33 rows end inside a byte, where a comparison of whole bytes would go wrong: 7fff
  // and 8000 differ in the 33rd bit. A bare address such as ::1 stands for itself alone.
  const Case cases[] = {
      {"127.0.0.0/8", "127.255.0.1", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"127.0.0.0/8", "::ffff:127.0.0.1", true},  // a dual-stack socket's view of an IPv4 peer
      {"10.1.2.3/8", "10.9.9.9", true},           // host bits in the range are cleared
      {"10.0.0.0/31", "10.0.0.1", true},
      {"10.0.0.0/31", "10.0.0.2", false},
      {"0.0.0.0/0", "203.0.113.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},        // every IPv4 address is not every address
      {"::/0", "2001:db8::1", true},
      {"::1", "::1", true},
      {"::1", "::2", false},
      {"2001:db8:1::/48", "2001:db8:1:ffff::1", true},
      {"2001:db8:1::/48", "2001:db8:2::1", false},
      {"2001:db8::/33", "2001:db8:7fff::", true},
      {"2001:db8::/33", "2001:db8:8000::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + " " + c.addr);
    const auto p = netaddr::ParsePrefix(c.range);
    const auto a = netaddr::ParseAddr(c.addr);
    ASSERT_TRUE(p && a);
    EXPECT_EQ(p->Contains(*a), c.in);
  }
  // Besides wrong lengths, these are forms other parsers may let through: a sign, a leading zero,
  // a port, brackets, a zone, a space.
  for (const char* bad : {"", "1.2.3", "1.2.3.4/33", "::/129", "1.2.3.4/", "1.2.3.4/+8", "1.2.3.4/-1",
                          "01.2.3.4", "1.2.3.4:80", "[::1]", "fe80::1%eth0", "host.example",
                          " 1.2.3.4", "1.2.3.4/8/8"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(netaddr::ParsePrefix(bad));
  }
  // The C parser stops at a NUL; the text is more than the address it would read.
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL and what follows it in the view; a plain char pointer would end
  // there and test only a valid address.
  for (const auto bad : {"10.0.0.1\0x"sv, "fd00::12\0\0"sv, "::1\0/8"sv}) {
    EXPECT_FALSE(netaddr::ParseAddr(bad));
    EXPECT_FALSE(netaddr::ParsePrefix(bad));
  }
}

TEST(NetAddr, CatchAllAndLoopback) {
  auto list = [](std::initializer_list<const char*> entries) {
    std::vector<netaddr::Prefix> out;
    for (const char* e : entries) out.push_back(*netaddr::ParsePrefix(e));
    return netaddr::PrefixList(std::move(out));
  };
  EXPECT_TRUE(list({"10.0.0.5", "0.0.0.0/0"}).HasCatchAll());
  EXPECT_TRUE(list({"::/0"}).HasCatchAll());
  EXPECT_TRUE(list({"::ffff:0:0/96"}).HasCatchAll());  // 0.0.0.0/0 spelt as IPv6
  // The two /1 halves cover all of IPv4 together, yet they do not count: a single entry has to
  // span the whole family.
  EXPECT_FALSE(list({"127.0.0.0/8", "::1", "0.0.0.0/1", "128.0.0.0/1", "2000::/3"}).HasCatchAll());
  for (const char* a : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(netaddr::IsLoopback(*netaddr::ParseAddr(a))) << a;
  for (const char* a : {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "::2"})
    EXPECT_FALSE(netaddr::IsLoopback(*netaddr::ParseAddr(a))) << a;
}

TEST(NetAddr, HostNamesAreRFC1123LabelsAndPortsInRange) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and 61 more characters make 253, the longest name accepted; the
  // refused list adds one more to it.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  for (const std::string& good : {std::string("localhost"), std::string("apps.example.net"),
                                  std::string("x-1.example.net"), std::string("0.example"),
                                  std::string("xn--bcher-kva.example"), label63 + ".example",
                                  longest}) {
    EXPECT_TRUE(netaddr::IsHostName(good)) << good;
  }
  // Upper case and a trailing dot are refused too, so callers have to normalize a name before
  // asking.
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string("x..apps.example.net"),
        std::string("-.apps.example.net"), std::string("x-.example.net"),
        std::string("-x.example.net"), std::string(".example.net"), std::string("example.net."),
        std::string("Example.net"), std::string("a_b.example"), std::string("a b.example"),
        std::string("\xc3\xa5.example"), label63 + "a.example", longest + "b"}) {
    EXPECT_FALSE(netaddr::IsHostName(bad)) << bad;
  }
  EXPECT_EQ(netaddr::ParsePort("1"), 1);
  // Leading zeros are accepted in a port, unlike in an IPv4 address.
  EXPECT_EQ(netaddr::ParsePort("08080"), 8080);
  EXPECT_EQ(netaddr::ParsePort("65535"), 65535);
  // 65536 is the first value past the range. Signs, spaces and trailing letters fail because the
  // whole text has to be digits.
  for (const char* bad : {"", "0", "65536", "99999", "100000", "+80", "-1", " 80", "80 ", "8o"})
    EXPECT_FALSE(netaddr::ParsePort(bad)) << bad;
}

}  // namespace
}  // namespace kivaro
