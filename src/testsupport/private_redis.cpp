/*
 * Runs redis-server as a child on loopback and waits until it can be used. New prepares the
 * directory and password, then StartOnFreePort picks a port and calls Start, which launches the
 * process and hands WaitReady a probe. The probe opens a fresh connection each time, so nothing is
 * left over from a failed try.
 */
#include "testsupport/private_redis.hpp"

#include <hiredis/hiredis.h>
#include <signal.h>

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
    // The AUTH reply is not examined: if the password was refused, PING gets an error reply
    // instead of a status and the probe fails here.
    ok = pong && pong->type == REDIS_REPLY_STATUS;
    if (pong) freeReplyObject(pong);
  }
  if (c) redisFree(c);
  return ok;
}

}  // namespace

Result<std::unique_ptr<PrivateRedis>> PrivateRedis::New() {
  std::unique_ptr<PrivateRedis> r(new PrivateRedis());
  if (auto ok = r->Prepare("kivaro-redis-"); !ok) return std::unexpected(ok.error());
  if (auto ok = r->StartOnFreePort(); !ok) return std::unexpected(ok.error());
  return r;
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
  // Up to 500 tries 10 ms apart, about 5 seconds plus the time spent in the probes.
  return WaitReady("redis-server", log, [this] { return answersPing(port_, password_); }, 500,
                   std::chrono::milliseconds(10));
}

}  // namespace kivaro::testsupport
