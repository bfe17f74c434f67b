#include <gtest/gtest.h>

#include "postgres/pool.hpp"
#include "testsupport/postgres_test.hpp"

namespace kivaro::postgres {
namespace {

using PoolTest = testsupport::PostgresTest;

TEST_F(PoolTest, Smoke) {
  auto row = pool().QueryRow("SELECT $1::text, $2::bytea, $3::int8", {Param::Text("hi"), Param::Bytes(std::string("\0\xff", 2)), Param::Int(-5)});
  ASSERT_TRUE(row) << row.error().message();
  ASSERT_TRUE(*row);
  EXPECT_EQ(*(*row)->Text(0), "hi");
  EXPECT_EQ(*(*row)->Bytes(1), std::string("\0\xff", 2));
  EXPECT_EQ(*(*row)->Int(2), -5);
  auto roles = pool().Query("SELECT id, name FROM roles");
  ASSERT_TRUE(roles) << roles.error().message();
  ASSERT_EQ(roles->size(), 1u);
  EXPECT_EQ(*(*roles)[0].Int(0), 1);
}

}  // namespace
}  // namespace kivaro::postgres
