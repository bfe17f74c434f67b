#include <gtest/gtest.h>

#include "user/unicode.hpp"
#include "user/user.hpp"

namespace kivaro::user {
namespace {

TEST(ValidateUsername, RulesApplyInOrder) {
  struct Case {
    std::string name;
    const Sentinel* want;  // nullptr: valid
  };
  const Case cases[] = {
      {"ab", &ErrUsernameLength},
      {"abc", nullptr},
      {std::string(20, 'a'), nullptr},
      {std::string(21, 'a'), &ErrUsernameLength},
      {"Ab_9-x", nullptr},
      {"_abc", &ErrUsernameStart},
      {"-abc", &ErrUsernameStart},
      // The start rule is met before a later invalid character is reached.
      {"_a.b", &ErrUsernameStart},
      // A first character not allowed at all is an invalid character, not a bad start.
      {".abc", &ErrUsernameInvalid},
      {"ab cd", &ErrUsernameInvalid},
      {"abc\n", &ErrUsernameInvalid},
      {"ab\xc3\xa9", &ErrUsernameInvalid},             // 4 bytes, 3 characters
      {[] { std::string s; for (int i = 0; i < 11; ++i) s += "\xc3\xa9"; return s; }(),
       &ErrUsernameLength},                            // 22 bytes, 11 characters
      {"ab\xff", &ErrUsernameInvalid},                 // undecodable byte
      {std::string("ab\0c", 4), &ErrUsernameInvalid},
      {"Admin", &ErrUsernameReserved},
      {"ROOT", &ErrUsernameReserved},
      {"quorvel", &ErrUsernameReserved},
      {"admins", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    auto got = ValidateUsername(c.name);
    ASSERT_EQ(got.has_value(), c.want == nullptr);
    if (!got) {
      EXPECT_TRUE(got.error().is(*c.want)) << got.error().message();
    }
  }
}

TEST(ValidateUsername, MessagesAreShownAsTheyStand) {
  EXPECT_EQ(ValidateUsername("x").error().message(), "username must be 3-20 characters");
  EXPECT_EQ(ValidateUsername("a b").error().message(),
            "username contains invalid characters; allowed: letters, digits, underscore, hyphen");
  EXPECT_EQ(ValidateUsername("_ab").error().message(),
            "username must start with a letter or digit");
  EXPECT_EQ(ValidateUsername("system").error().message(), "username is reserved");
}

TEST(NormalizeEmail, TrimsUnicodeSpaceAndLowerCases) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  Alice@Example.ORG\t\r\n", "alice@example.org"},
      // NBSP, NEL, ideographic space and a line separator are White_Space too.
      {"\xc2\xa0" "a@b\xc2\x85", "a@b"},
      {"\xe3\x80\x80" "A@B\xe2\x80\xa8", "a@b"},
      // Zero-width space is not White_Space, and inner blanks stay.
      {"\xe2\x80\x8b" "a@b", "\xe2\x80\x8b" "a@b"},
      {" a b@c ", "a b@c"},
      // Simple case mapping beyond ASCII: E acute, capital sigma (no final form), dotted
      // capital I to plain i, the Kelvin sign, and a four-byte Deseret letter.
      {"\xc3\x89MILE@X", "\xc3\xa9mile@x"},
      {"\xce\xa3\xce\xa3@x", "\xcf\x83\xcf\x83@x"},
      {"\xc4\xb0@x", "i@x"},
      {"\xe2\x84\xaa@x", "k@x"},
      {"\xf0\x90\x90\x80@x", "\xf0\x90\x90\xa8@x"},
      // Bytes that are not UTF-8 are kept as they are; the characters around them still map.
      {" \xff" "AB\xc3 ", "\xff" "ab\xc3"},
      {"A\xc0\x80" "B", "a\xc0\x80" "b"},              // overlong NUL
      {"A\xed\xa0\x80" "B", "a\xed\xa0\x80" "b"},      // surrogate
      {"A\xe3\x80", "a\xe3\x80"},                      // truncated at the end
      {"\x80\x80 ", "\x80\x80"},                       // stray continuation bytes
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(NormalizeEmail(c.in), c.want);
  }
}

TEST(NormalizeEmail, CaseInsensitiveNameKeepsBlanks) {
  EXPECT_EQ(normalizeCI(" Bob "), " bob ");
}

TEST(ValidateEmail, OneAtWithSomethingOnEachSidePrintableAndShort) {
  const std::string local64(64, 'a');
  struct Case { std::string in; bool ok; };
  const Case cases[] = {
      {"ada@example.org", true},
      {"ada@localhost", true},
      {"\xc3\xa5sa@example.org", true},            // UTF-8 is allowed
      {local64 + "@" + std::string(254 - 65, 'b'), true},
      {local64 + "@" + std::string(254 - 64, 'b'), false},  // 255 bytes
      {"", false},
      {"ada", false},
      {"@example.org", false},
      {"ada@", false},
      {"a@b@example.org", false},
      {"a da@example.org", false},
      {"ada@example.org\n", false},
      {std::string("ada\0@example.org", 16), false},
      {"ada\x7f@example.org", false},
      {"\xc0\x80@example.org", false},             // not UTF-8
      // What would split or dress the address where applications read X-Auth-Email.
      {"ada@example.org,eve@example.org", false},
      {"ada@example.org;eve@example.org", false},
      {"eve <ada@example.org>", false},
      {"<ada@example.org", false},
      {"ada>@example.org", false},
      {"\"ada\"@example.org", false},
      {"ada\t@example.org", false},
      {"ada@example.org\r", false},
      {"ada\xc2\x85@example.org", false},             // NEL, a C1 control
      {"ada\xc2\xa0@example.org", false},             // no-break space
      {"ada\xe2\x80\xae@example.org", false},         // right-to-left override
      {"ada+tag@example.org", true},
      {"o'brien@example.org", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    auto got = ValidateEmail(c.in);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_TRUE(got.error().is(ErrEmailInvalid));
    }
  }
}

TEST(UnicodeTables, CoverTheWholeRepertoire) {
  EXPECT_EQ(UnicodeVersion(), "15.0.0");
  EXPECT_EQ(SimpleLower(U'A'), U'a');
  EXPECT_EQ(SimpleLower(0x1E9E), 0x00DFu);   // capital sharp s
  EXPECT_EQ(SimpleLower(0x1E921), 0x1E943u); // last mapping in the table (Adlam)
  EXPECT_EQ(SimpleLower(0x10FFFF), 0x10FFFFu);
  EXPECT_TRUE(IsSpace(0x3000));
  EXPECT_FALSE(IsSpace(0x200B));
  EXPECT_FALSE(IsSpace(0x3001));
}

}  // namespace
}  // namespace kivaro::user
