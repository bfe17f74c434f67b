/*
 * Carries the life cycle that the private servers share. Prepare comes first, as it sets the
 * directory and password; StartOnFreePort then sets the port and calls the derived class's Start,
 * which relies on WaitReady.
 */
#include "testsupport/private_server.hpp"

#include <thread>

#include "common/crypto.hpp"
#include "common/encoding.hpp"

namespace kivaro::testsupport {

PrivateServer::~PrivateServer() {
  // The process has to be gone before its directory is deleted; server_'s own destructor would run
  // only after this body.
  Stop();
  if (!dir_.empty()) RemoveTree(dir_);
}

void PrivateServer::Stop() { server_.Stop(); }

Status PrivateServer::Restart() {
  Stop();
  return Start();
}

bool PrivateServer::Running() { return server_.Running(); }

Status PrivateServer::Prepare(std::string_view prefix) {
  auto dir = MakeTempDir(prefix);
  if (!dir) return std::unexpected(dir.error());
  dir_ = *dir;
  auto secret = crypto::RandomBytes(12);
  if (!secret) return std::unexpected(secret.error());
  password_ = encoding::HexEncode(*secret);
  return {};
}

Status PrivateServer::StartOnFreePort() {
  Status started;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Set before Start, which reads port_. After a third failure the last error is returned.
    port_ = FreePort();
    started = Start();
    if (started) break;
  }
  return started;
}

Status PrivateServer::WaitReady(std::string_view name, const std::string& log,
                                const std::function<bool()>& ready, int tries,
                                std::chrono::milliseconds every) {
  for (int i = 0; i < tries; ++i) {
    if (ready()) return {};
    if (!server_.Running()) return Fail(std::string(name) + " did not start: " + ReadTail(log));
    std::this_thread::sleep_for(every);
  }
  // A process left running would make the next Start return success at once.
  server_.Stop();
  return Fail(std::string(name) + " did not become ready: " + ReadTail(log));
}

}  // namespace kivaro::testsupport
