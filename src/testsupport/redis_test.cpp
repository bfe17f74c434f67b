/*
 * Gives the test fixtures a shared Redis server and client. TestRedis::Get builds the pair through
 * PerBinary, starting the server before connecting to it. The fixtures call Get again for each
 * access and flush the server in SetUp, so a test begins with no keys left by the one before.
 */
#include "testsupport/redis_test.hpp"

#include <stdexcept>

#include "testsupport/per_binary.hpp"
#include "testsupport/private_redis.hpp"

namespace kivaro::testsupport {
namespace {

// Throws because the ASSERT macros need a function returning void, and the accessors that call
// this return values.
TestRedis& mustGet() {
  auto r = TestRedis::Get();
  if (!r) throw std::runtime_error("test redis: " + r.error().message());
  return **r;
}

// Fails the running test when the Redis cannot be had or emptied.
void resetRedis() {
  auto r = TestRedis::Get();
  ASSERT_TRUE(r) << "test redis: " << r.error().message();
  auto ok = (*r)->Reset();
  ASSERT_TRUE(ok) << ok.error().message();
}

}  // namespace

// Defined here so that the header does not need PrivateRedis. The destructor of TestRedis has to
// follow it, as unique_ptr deletes only a complete type.
struct TestRedis::Server {
  std::unique_ptr<PrivateRedis> server;
};

Result<TestRedis*> TestRedis::Get() {
  return PerBinary<TestRedis>([]() -> Result<std::unique_ptr<TestRedis>> {
    std::unique_ptr<TestRedis> r(new TestRedis());
    r->server_ = std::make_unique<Server>();
    auto server = PrivateRedis::New();
    if (!server) return Wrap(server.error(), "start private redis");
    r->server_->server = std::move(*server);
    auto client = redis::Client::New(Context::WithTimeout(std::chrono::seconds(10)),
                                     r->server_->server->addr(), r->server_->server->password());
    // Returning here destroys r and with it the server already started; client_ is still null
    // then, hence the check in the destructor.
    if (!client) return std::unexpected(client.error());
    r->client_ = std::move(*client);
    return r;
  });
}

TestRedis::~TestRedis() {
  // Runs before the members are destroyed, so the client is closed while the server is still up.
  if (client_) client_->Close();
}

Status TestRedis::Reset() const {
  auto r = client_->Command({"FLUSHALL"});
  if (!r) return Wrap(r.error(), "flushall");
  return {};
}

std::string TestRedis::addr() const { return server_->server->addr(); }
const std::string& TestRedis::password() const { return server_->server->password(); }

void RedisTest::SetUp() { resetRedis(); }

std::shared_ptr<redis::Client> RedisTest::sharedClient() { return mustGet().client(); }
std::string RedisTest::addr() { return mustGet().addr(); }
std::string RedisTest::password() { return mustGet().password(); }

void PostgresRedisTest::SetUp() {
  PostgresTest::SetUp();
  // A fatal assertion in the base SetUp only returns from that function, so its failure has to be
  // checked here.
  if (HasFatalFailure()) return;
  resetRedis();
}

std::shared_ptr<redis::Client> PostgresRedisTest::sharedClient() { return mustGet().client(); }
std::string PostgresRedisTest::redisAddr() { return mustGet().addr(); }
std::string PostgresRedisTest::redisPassword() { return mustGet().password(); }

}  // namespace kivaro::testsupport
