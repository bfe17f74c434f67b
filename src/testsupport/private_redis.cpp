#include "testsupport/private_redis.hpp"

#include <hiredis/hiredis.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "common/crypto.hpp"
#include "common/encoding.hpp"

namespace kivaro::testsupport {
namespace {

bool answersPing(int port, const std::string& password) {
  const timeval tv{0, 200000};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
  bool ok = false;
  if (c && !c->err) {
    auto* auth = static_cast<redisReply*>(redisCommand(c, "AUTH %s", password.c_str()));
    if (auth) freeReplyObject(auth);
    auto* pong = static_cast<redisReply*>(redisCommand(c, "PING"));
    ok = pong && pong->type == REDIS_REPLY_STATUS;
    if (pong) freeReplyObject(pong);
  }
  if (c) redisFree(c);
  return ok;
}

}  // namespace

Result<std::unique_ptr<PrivateRedis>> PrivateRedis::New() {
  auto dir = MakeTempDir("kivaro-redis-");
  if (!dir) return std::unexpected(dir.error());
  std::unique_ptr<PrivateRedis> r(new PrivateRedis());
  r->dir_ = *dir;
  auto secret = crypto::RandomBytes(12);
  if (!secret) return std::unexpected(secret.error());
  r->password_ = encoding::HexEncode(*secret);
  Status started;
  for (int attempt = 0; attempt < 3; ++attempt) {
    r->port_ = FreePort();
    started = r->Start();
    if (started) break;
  }
  if (!started) return std::unexpected(started.error());
  return r;
}

PrivateRedis::~PrivateRedis() {
  Stop();
  if (!dir_.empty()) RemoveTree(dir_);
}

Status PrivateRedis::Start() {
  if (server_.Running()) return {};
  const std::string log = dir_ + "/redis.log";
  // In the foreground as our child; SIGTERM makes it exit at once (no save is configured).
  auto ok = server_.Start({"redis-server", "--bind", "127.0.0.1", "--port", std::to_string(port_),
                           "--requirepass", password_, "--save", "", "--appendonly", "no",
                           "--dir", dir_, "--daemonize", "no", "--logfile", log},
                          dir_ + "/stdout.log", SIGTERM);
  if (!ok) return ok;
  for (int i = 0; i < 500; ++i) {
    if (answersPing(port_, password_)) return {};
    if (!server_.Running()) return Fail("redis-server did not start: " + ReadTail(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server_.Stop();
  return Fail("redis-server did not become ready: " + ReadTail(log));
}

void PrivateRedis::Stop() { server_.Stop(); }

Status PrivateRedis::Restart() {
  Stop();
  return Start();
}

bool PrivateRedis::Running() { return server_.Running(); }

}  // namespace kivaro::testsupport
