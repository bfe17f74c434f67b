#include "totp/used_codes.hpp"

#include <gtest/gtest.h>

#include "testsupport/redis_test.hpp"

namespace kivaro::totp {
namespace {

using UsedCodesTest = testsupport::RedisTest;

// A step is claimed once per account; another account or another step is its own claim.
TEST_F(UsedCodesTest, EachStepOncePerAccount) {
  const UsedCodes used(client());
  struct Case { std::int64_t user; std::uint64_t step; bool fresh; };
  const Case cases[] = {
      {7, 1000, true}, {7, 1000, false}, {8, 1000, true}, {7, 1001, true}, {8, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.user) + "/" + std::to_string(c.step));
    auto got = used.Claim(c.user, c.step);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.fresh);
  }
}

}  // namespace
}  // namespace kivaro::totp
