#include "publicsuffix/list.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kivaro::publicsuffix {
namespace {

// The list's own shapes: sections, comments, a wildcard with its exception, rules in Unicode,
// text after the rule.
constexpr std::string_view kList =
    "// ===BEGIN ICANN DOMAINS===\n"
    "com\n"
    "uk\n"
    "co.uk\n"
    "\n"
    "// ck : https://en.wikipedia.org/wiki/.ck\n"
    "*.ck\n"
    "!www.ck\n"
    "*.kawasaki.jp\n"
    "!city.kawasaki.jp\n"
    "\xe5\x85\xac\xe5\x8f\xb8.cn\n"       // 公司.cn
    "b\xc3\xbc" "cher.example\r\n"         // bücher.example, with a Windows line end
    "// ===BEGIN PRIVATE DOMAINS===\n"
    "github.io  trailing words are not part of the rule\n";

TEST(List, RulesWildcardsAndExceptions) {
  const List l = List::Parse(kList);
  struct Case { std::string host; bool isPublic; };
  const Case cases[] = {
      {"com", true},
      {"example.com", false},
      {"co.uk", true},
      {"example.co.uk", false},
      {"github.io", true},
      {"someone.github.io", false},
      {"ck", true},                    // a single label, with or without a rule
      {"org", true},
      {"anything.ck", true},           // the wildcard
      {"www.ck", false},               // its exception
      {"a.www.ck", false},
      {"a.b.ck", false},
      {"x.kawasaki.jp", true},
      {"city.kawasaki.jp", false},
      {"kawasaki.jp", false},
      {"xn--55qx5d.cn", true},         // the Unicode rule, as a host name spells it
      {"shop.xn--55qx5d.cn", false},
      {"xn--bcher-kva.example", true},
      {"example.net", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(l.IsPublic(c.host), c.isPublic);
  }
}

TEST(List, WithoutTheFileOnlyASingleLabel) {
  const List l = List::Load("/nonexistent/public_suffix_list.dat");
  EXPECT_TRUE(l.empty());
  EXPECT_TRUE(l.IsPublic("com"));
  EXPECT_FALSE(l.IsPublic("co.uk"));
}

TEST(List, ASCIILabels) {
  EXPECT_EQ(ASCIILabel("example"), "example");
  EXPECT_EQ(ASCIILabel("b\xc3\xbc" "cher"), "xn--bcher-kva");
  EXPECT_EQ(ASCIILabel("\xe5\x85\xac\xe5\x8f\xb8"), "xn--55qx5d");
  EXPECT_EQ(ASCIILabel("\xd1\x80\xd1\x84"), "xn--p1ai");  // рф
  EXPECT_EQ(ASCIILabel("\xc0\x80"), "");
}

// The list Debian installs, when it is there (scripts/install-deps.sh installs it).
TEST(List, DebianList) {
  if (!std::filesystem::exists(kDebianPath)) GTEST_SKIP() << "no " << kDebianPath;
  const List l = List::Load(std::string(kDebianPath));
  EXPECT_TRUE(l.IsPublic("co.uk"));
  EXPECT_TRUE(l.IsPublic("github.io"));
  EXPECT_TRUE(l.IsPublic("xn--p1ai"));
  EXPECT_FALSE(l.IsPublic("example.com"));
  EXPECT_FALSE(l.IsPublic("www.ck"));
}

}  // namespace
}  // namespace kivaro::publicsuffix
