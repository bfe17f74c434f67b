#pragma once
// One private Redis per test binary (password, loopback, no persistence), flushed before each
// test. Started on first use and stopped when the binary exits.
//
//   using LimiterTest = testsupport::RedisTest;
//   TEST_F(LimiterTest, Admits) { auto limiter = ratelimit::New(client()); ... }
//
// PostgresRedisTest gives both, for tests of handlers that need the database and Redis.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/error.hpp"
#include "redis/client.hpp"
#include "testsupport/postgres_test.hpp"

namespace kivaro::testsupport {

class TestRedis {
 public:
  [[nodiscard]] static Result<TestRedis*> Get();
  [[nodiscard]] Status Reset() const;  // FLUSHALL
  const std::shared_ptr<redis::Client>& client() const { return client_; }
  std::string addr() const;
  const std::string& password() const;
  ~TestRedis();

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  std::shared_ptr<redis::Client> client_;
};

class RedisTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { (void)TestRedis::Get(); }
  static void TearDownTestSuite() {}

 protected:
  void SetUp() override;
  static const redis::Client& client() { return *sharedClient(); }
  static std::shared_ptr<redis::Client> sharedClient();
  static std::string addr();
  static std::string password();
};

class PostgresRedisTest : public PostgresTest {
 public:
  static void SetUpTestSuite() {
    PostgresTest::SetUpTestSuite();
    (void)TestRedis::Get();
  }

 protected:
  void SetUp() override;
  static const redis::Client& client() { return *sharedClient(); }
  static std::shared_ptr<redis::Client> sharedClient();
  static std::string redisAddr();
  static std::string redisPassword();
};

}  // namespace kivaro::testsupport
