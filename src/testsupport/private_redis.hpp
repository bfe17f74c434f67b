#pragma once
// A throwaway Redis 7 of the test binary's own on a free loopback port, with a random password
// and no persistence. Stop and Start keep the port, so a client built earlier can find it again.
//
//   auto r = testsupport::PrivateRedis::New();      // ~0.1 s
//   ASSERT_TRUE(r) << r.error().message();
//   auto client = redis::Client::New({}, (*r)->addr(), (*r)->password());
//   (*r)->Stop();  ...  (*r)->Start();              // empty again after a restart
//
// Start it from the test's main thread (see PrivatePostgres).
#include <memory>
#include <string>

#include "common/error.hpp"
#include "testsupport/private_server.hpp"

namespace kivaro::testsupport {

class PrivateRedis : public PrivateServer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<PrivateRedis>> New();

  [[nodiscard]] Status Start() override;  // after Stop: same port and password, no data

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  PrivateRedis() = default;
};

}  // namespace kivaro::testsupport
