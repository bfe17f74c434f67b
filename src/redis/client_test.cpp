#include <gtest/gtest.h>

#include "redis/client.hpp"
#include "testsupport/redis_test.hpp"

namespace kivaro::redis {
namespace {

using ClientTest = testsupport::RedisTest;

TEST_F(ClientTest, Smoke) {
  ASSERT_TRUE(client().SetEX("k", "v", std::chrono::seconds(10)));
  auto v = client().GetDel("k");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, std::optional<std::string>("v"));
}

}  // namespace
}  // namespace kivaro::redis
