#pragma once
// What the private PostgreSQL and Redis of a test binary have in common: a directory of their
// own, a loopback port, a random password and the server process, stopped and deleted with the
// object.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "testsupport/process.hpp"

namespace kivaro::testsupport {

class PrivateServer {
 public:
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;
  virtual ~PrivateServer();  // stops the server and deletes its directory

  // After Stop: the same port and password.
  [[nodiscard]] virtual Status Start() = 0;
  void Stop();
  [[nodiscard]] Status Restart();  // Stop, then Start
  bool Running();

  int port() const { return port_; }
  const std::string& password() const { return password_; }

 protected:
  PrivateServer() = default;
  // A fresh directory named after `prefix` and a random password.
  [[nodiscard]] Status Prepare(std::string_view prefix);
  // Start on a free port; a port taken between choosing and binding fails the start, and
  // another port is tried.
  [[nodiscard]] Status StartOnFreePort();
  // Polls `ready` every `every`, at most `tries` times, while the process runs; a failure
  // carries the tail of `log`.
  [[nodiscard]] Status WaitReady(std::string_view name, const std::string& log,
                                 const std::function<bool()>& ready, int tries,
                                 std::chrono::milliseconds every);

  std::string dir_, password_;
  int port_ = 0;
  ChildProcess server_;
};

}  // namespace kivaro::testsupport
