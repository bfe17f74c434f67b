#include "redis/client.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>

#include "common/conn_pool.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"

namespace kivaro::redis {
namespace {

using Clock = std::chrono::steady_clock;

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Conn = std::unique_ptr<redisContext, ContextDeleter>;

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

timeval toTimeval(std::chrono::milliseconds d) {
  d = std::max(d, std::chrono::milliseconds(1));
  return timeval{static_cast<time_t>(d.count() / 1000),
                 static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

Error contextError(const redisContext* c, std::string_view fallback) {
  if (c && c->err && c->errstr[0]) return Error::Fail(c->errstr);
  return Error::Fail(std::string(fallback));
}

// Error replies anywhere in the reply (a script's table may hold one) fail the whole command.
Result<Reply> convert(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_ERROR: return Fail(std::string(r->str, r->len));
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS: return Reply{std::string(r->str, r->len)};
    case REDIS_REPLY_INTEGER: return Reply{static_cast<std::int64_t>(r->integer)};
    case REDIS_REPLY_NIL: return Reply{Reply::Nil{}};
    case REDIS_REPLY_ARRAY: {
      Reply::Array items;
      items.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) {
        auto item = convert(r->element[i]);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      return Reply{std::move(items)};
    }
    default: return Fail("unexpected reply type " + std::to_string(r->type));
  }
}

// hiredis writes with plain write(): on a connection the server has just reset that raises
// SIGPIPE, whose default action ends the whole process. A process that talks to Redis ignores it
// instead, so the write fails with EPIPE as it should. Set once for the process when a client is
// made, rather than held back around every call: that cost four system calls per command. A
// handler someone else installed is left alone.
void ignoreSigpipe() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
    ::signal(SIGPIPE, SIG_IGN);
}

// Blocking call over one connection. A null reply means the connection failed mid-way and can
// hold a half-read answer, so the caller must drop it.
Result<ReplyPtr> call(redisContext* c, const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  std::vector<std::size_t> lens;
  for (const auto& a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  ReplyPtr r(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data())));
  if (!r) return std::unexpected(contextError(c, "connection lost"));
  return r;
}

// A connection whose server closed it (a restart, an idle time-out) has its end-of-stream waiting
// in the socket; nothing else may be pending on an idle connection.
bool idleAndOpen(const redisContext* c) {
  if (c->err) return false;
  pollfd p{c->fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

struct Client::Impl {
  Impl(std::string host, int port, bool unixSocket, std::string password, ClientOptions opts)
      : host(std::move(host)),
        port(port),
        unixSocket(unixSocket),
        password(std::move(password)),
        opts(opts),
        conns(opts.max_conns, Error::Fail("client closed")) {}

  std::string host;
  int port = 0;
  bool unixSocket = false;
  std::string password;
  ClientOptions opts;
  ConnPool<Conn> conns;

  // `ioTimeout` bounds each reply, AUTH and SELECT included.
  Result<Conn> dial(std::chrono::milliseconds connectTimeout,
                    std::chrono::milliseconds ioTimeout) const {
    const timeval tv = toTimeval(connectTimeout);
    Conn c(unixSocket ? redisConnectUnixWithTimeout(host.c_str(), tv)
                      : redisConnectWithTimeout(host.c_str(), port, tv));
    if (!c) return Fail("out of memory");
    if (c->err) return std::unexpected(contextError(c.get(), "connect failed"));
    if (redisSetTimeout(c.get(), toTimeval(ioTimeout)) != REDIS_OK)
      return std::unexpected(contextError(c.get(), "set timeout"));
    auto expectOK = [&](const std::vector<std::string>& argv) -> Status {
      auto r = call(c.get(), argv);
      if (!r) return Up(r);
      auto v = convert(r->get());
      if (!v) return Up(v);
      return {};
    };
    if (!password.empty())
      if (auto ok = expectOK({"AUTH", password}); !ok) return Up(ok);
    if (opts.db != 0)
      if (auto ok = expectOK({"SELECT", std::to_string(opts.db)}); !ok) return Up(ok);
    return c;
  }

  // Commands that failed: no connection, a lost one, or an error reply.
  std::atomic<std::uint64_t> errors{0};

  // With a deadline, waiting for a free connection ends at it too.
  Result<Conn> acquire(std::chrono::milliseconds connectTimeout, std::chrono::milliseconds ioTimeout,
                       std::optional<Clock::time_point> deadline) {
    return conns.Acquire([](Conn& c) { return idleAndOpen(c.get()); },
                         [&] { return dial(connectTimeout, ioTimeout); },
                         [&]() -> std::optional<Error> {
                           if (deadline && Clock::now() >= *deadline)
                             return Error::Fail("timed out waiting for a connection");
                           return std::nullopt;
                         });
  }

  // `within`: the whole command, dialling included, is bounded by it instead of the options'
  // timeouts.
  Result<Reply> command(const std::vector<std::string>& argv,
                        std::chrono::milliseconds connectTimeout,
                        std::optional<std::chrono::milliseconds> within = std::nullopt) {
    return counted(exchange(argv, connectTimeout, within));
  }

  // Each command that fails is counted once, however many exchanges it took.
  Result<Reply> counted(Result<Reply> r) {
    if (!r) errors.fetch_add(1, std::memory_order_relaxed);
    return r;
  }

  Result<Reply> exchange(const std::vector<std::string>& argv,
                         std::chrono::milliseconds connectTimeout,
                         std::optional<std::chrono::milliseconds> within) {
    std::optional<Clock::time_point> deadline;
    if (within) {
      deadline = Clock::now() + *within;
      connectTimeout = std::min(connectTimeout, *within);
    }
    auto c = acquire(connectTimeout, within.value_or(opts.io_timeout), deadline);
    if (!c) return Up(c);
    if (deadline) {
      // What dialling left of the budget; a connection that took it all fails at once.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      redisSetTimeout(c->get(), toTimeval(left));
    }
    auto r = call(c->get(), argv);
    // A connection left with the short timeout would cut a later, slower command short.
    const bool keep = r.has_value() &&
                      (!within || redisSetTimeout(c->get(), toTimeval(opts.io_timeout)) == REDIS_OK);
    conns.Release(std::move(*c), keep);
    if (!r) return Up(r);
    return convert(r->get());
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() { Close(); }

Result<std::shared_ptr<Client>> Client::New(const Context& ctx, std::string_view addr,
                                            std::string_view password, ClientOptions opts) {
  std::string hostName;
  int portNumber = 0;
  const bool unixSocket = addr.starts_with('/');
  if (unixSocket) {
    hostName = std::string(addr);
  } else {
    const auto colon = addr.rfind(':');
    std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
    if (colon == std::string_view::npos) host = addr, port = "6379";
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (ec != std::errc() || end != port.data() + port.size() || portNumber <= 0 ||
        portNumber > 65535)
      return Fail("ping: invalid address \"" + std::string(addr) + "\"");
    hostName = host.empty() ? "127.0.0.1" : std::string(host);
  }
  if (opts.max_conns == 0) opts.max_conns = 1;
  ignoreSigpipe();
  auto impl = std::make_unique<Impl>(std::move(hostName), portNumber, unixSocket,
                                     std::string(password), opts);
  std::shared_ptr<Client> client(new Client(std::move(impl)));
  // A start-up deadline shortens the first dial; hiredis has no other way to be interrupted.
  auto connectTimeout = opts.connect_timeout;
  if (ctx.deadline)
    connectTimeout = std::min(connectTimeout, std::chrono::ceil<std::chrono::milliseconds>(
                                                  *ctx.deadline - Clock::now()));
  Status ok;
  if (ctx.Done()) ok = Fail("context canceled");
  else if (auto r = client->impl_->command({"PING"}, connectTimeout); !r)
    ok = Up(r);
  if (!ok) {
    client->Close();
    return Up(ok, "ping");
  }
  return client;
}

Result<Reply> Client::Command(const std::vector<std::string>& argv) const {
  return impl_->command(argv, impl_->opts.connect_timeout);
}

Status Client::Ping() const {
  auto r = Command({"PING"});
  if (!r) return Up(r);
  return {};
}

Status Client::Ping(std::chrono::milliseconds within) const {
  auto r = impl_->command({"PING"}, impl_->opts.connect_timeout, within);
  if (!r) return Up(r);
  return {};
}

std::uint64_t Client::Errors() const { return impl_->errors.load(std::memory_order_relaxed); }

Status Client::SetEX(std::string_view key, std::string_view value,
                     std::chrono::seconds ttl) const {
  auto r = Command({"SET", std::string(key), std::string(value), "EX", std::to_string(ttl.count())});
  if (!r) return Up(r);
  return {};
}

Result<bool> Client::SetNX(std::string_view key, std::string_view value,
                           std::chrono::seconds ttl) const {
  auto r = Command(
      {"SET", std::string(key), std::string(value), "NX", "EX", std::to_string(ttl.count())});
  if (!r) return Up(r);
  return !r->IsNil();
}

Result<std::optional<std::string>> Client::GetDel(std::string_view key) const {
  auto r = Command({"GETDEL", std::string(key)});
  if (!r) return Up(r);
  if (r->IsNil()) return std::optional<std::string>{};
  if (const std::string* s = r->Str()) return std::optional<std::string>(*s);
  return Fail("GETDEL: unexpected reply");
}

Result<Reply> Client::Eval(std::string_view script, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) const {
  // By its digest: the server keeps every script it has run, so the text crosses the wire once
  // per server start, not with every call.
  std::vector<std::string> argv{"EVALSHA", encoding::HexEncode(crypto::Sha1(script)),
                                std::to_string(keys.size())};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = impl_->exchange(argv, impl_->opts.connect_timeout, std::nullopt);
  if (!r && r.error().message().starts_with("NOSCRIPT")) {
    // A server that does not know the script ran nothing; sent whole, it is run and kept.
    argv[0] = "EVAL";
    argv[1] = std::string(script);
    r = impl_->exchange(argv, impl_->opts.connect_timeout, std::nullopt);
  }
  return impl_->counted(std::move(r));
}

void Client::Close() { impl_->conns.Close(); }

}  // namespace kivaro::redis
