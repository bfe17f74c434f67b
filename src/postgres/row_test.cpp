/*
 * Tests Row::Scan from both ends. One test sends values through the fixture's pool and expects the
 * same values back from a single row holding each kind of column, NULLs included. The other builds
 * rows by hand, without a database, and checks the exact error texts.
 */
#include "postgres/row.hpp"

#include <gtest/gtest.h>

#include "postgres/pool.hpp"
#include "testsupport/postgres_test.hpp"

namespace kivaro::postgres {
namespace {

using namespace std::chrono_literals;
using RowScanTest = testsupport::PostgresTest;

TEST_F(RowScanTest, ReadsEveryKindOfColumnInOneCall) {
  // A leap day with a microsecond part: timestamptz keeps microseconds, so the value must come
  // back exactly equal.
  const auto at =
      timefmt::Time(std::chrono::sys_days{std::chrono::year{2024} / 2 / 29}) + 13h + 123456us;
  // $4 and $5 are selected twice, to be read once into a plain destination and once into an
  // optional. The bytes are given with an explicit length because a plain literal would end at its
  // zero byte.
  auto got = pool().QueryRow(
      "SELECT $1::int8, $2::text, $3::bool, $4::timestamptz, $5::bytea, $6::text[], "
      "NULL::timestamptz, $4::timestamptz, NULL::bytea, $5::bytea, NULL::text, NULL::text[]",
      {Param::Int(-42), Param::Text("ünï 'q'"), Param::Bool(true), Param::Time(at),
       Param::Bytes(std::string("\0\xff", 2)), Param::TextArray({"usb", "a,b"})});
  ASSERT_TRUE(got && *got) << (got ? "no row" : got.error().message());
  std::int64_t n = 0;
  std::string text, bytes;
  bool flag = false;
  timefmt::Time t{};
  // Several destinations start out filled, so a NULL column that left its destination untouched,
  // or an array that was appended to it, would show up below.
  std::vector<std::string> items{"stale"}, noItems{"stale"};
  std::optional<timefmt::Time> noTime = at, someTime;
  std::optional<std::string> noBytes = "stale", someBytes, noText = "stale";
  ASSERT_TRUE((*got)->Scan(n, text, flag, t, AsBytes(bytes), items, noTime, someTime,
                           AsBytes(noBytes), AsBytes(someBytes), noText, noItems));
  EXPECT_EQ(n, -42);
  EXPECT_EQ(text, "ünï 'q'");
  EXPECT_TRUE(flag);
  EXPECT_EQ(t, at);
  EXPECT_EQ(bytes, std::string("\0\xff", 2));
  EXPECT_EQ(items, (std::vector<std::string>{"usb", "a,b"}));
  EXPECT_EQ(noTime, std::nullopt);
  EXPECT_EQ(someTime, at);
  EXPECT_EQ(noBytes, std::nullopt);
  EXPECT_EQ(someBytes, std::string("\0\xff", 2));
  EXPECT_EQ(noText, std::nullopt);
  EXPECT_EQ(noItems, std::vector<std::string>{});  // a NULL array reads as empty
}

TEST(RowScan, FailsAtTheFirstBadColumnOrAMiscount) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> cols;
    std::string want;  // the error's text
  };
  // In "first failure wins" columns 1 and 2 are both bad, and the message must name column 1, as
  // the scan stops there. The last two cases fail on the count before a column is read.
  const Case cases[] = {
      {"NULL into a plain value", {"7", std::nullopt, "t"}, "column 1 is NULL"},
      {"malformed integer", {"7x", "a", "t"}, "column 0: malformed integer"},
      {"first failure wins", {"7", std::nullopt, "maybe"}, "column 1 is NULL"},
      {"fewer columns than values", {"7", "a"}, "scan: 2 columns into 3 values"},
      {"more columns than values", {"7", "a", "t", "x"}, "scan: 4 columns into 3 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t n = 0;
    std::string s;
    bool b = false;
    auto ok = Row(c.cols).Scan(n, s, b);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kivaro::postgres
