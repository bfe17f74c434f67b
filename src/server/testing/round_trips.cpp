/*
 * Relays PostgreSQL connections and counts the client messages that complete a round trip. Start
 * rewrites the DSN to point at a loopback listener and starts the acceptor, which gives each
 * connection its own relay thread; that thread starts a second one for the server's answers. The
 * socket and thread lists are shared under mu_, and sockets are closed only by the destructor once
 * they are listed there, after the threads have ended.
 */
#include "server/testing/round_trips.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "postgres/dsn.hpp"

namespace kivaro::server::testing {

namespace {

std::string option(const PQconninfoOption* opts, std::string_view keyword) {
  // libpq ends the array with a null keyword and leaves val null for options that aren't set.
  for (const PQconninfoOption* o = opts; o->keyword; ++o)
    if (keyword == o->keyword && o->val) return o->val;
  return {};
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error here instead of a SIGPIPE that would end the process.
    const auto w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<RoundTripCounter>> RoundTripCounter::Start(std::string_view dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(dsn).c_str(), &err);
  if (!opts) {
    PQfreemem(err);
    return Fail("dsn does not parse");
  }
  std::unique_ptr<RoundTripCounter> c(new RoundTripCounter());
  std::string host = option(opts, "hostaddr");
  if (host.empty()) host = option(opts, "host");
  const std::string port = option(opts, "port");
  std::string kept;
  for (const PQconninfoOption* o = opts; o->keyword; ++o) {
    const std::string_view k = o->keyword;
    // These are set anew for the relay below. hostaddr has to go too, since libpq would connect to
    // it in preference to host.
    if (!o->val || k == "host" || k == "hostaddr" || k == "port" || k == "sslmode" ||
        k == "gssencmode")
      continue;
    kept += std::string(k) + "=" + postgres::QuoteConnValue(o->val) + " ";
  }
  PQconninfoFree(opts);
  c->port_ = port.empty() ? 5432 : std::stoi(port);
  // No host, or one starting with a slash, means a Unix socket: with neither host nor port the
  // path is /var/run/postgresql/.s.PGSQL.5432. Otherwise the host must be a numeric IPv4 address,
  // as inet_pton resolves no names; hence the replacement for localhost.
  if (host.empty() || host.starts_with("/"))
    c->upstream_ = (host.empty() ? "/var/run/postgresql" : host) + "/.s.PGSQL." +
                   std::to_string(c->port_);
  else
    c->host_ = host == "localhost" ? "127.0.0.1" : host;

  c->listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks one and getsockname reads it back for the new DSN.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (c->listener_ < 0 || ::bind(c->listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(c->listener_, 16) != 0 ||
      ::getsockname(c->listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Fail(std::string("listen: ") + std::strerror(errno));
  c->dsn_ = kept + "host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) +
            " sslmode=disable gssencmode=disable";
  c->acceptor_ = std::thread([p = c.get()] { p->accept(); });
  return c;
}

RoundTripCounter::~RoundTripCounter() {
  // Order matters: once the acceptor is joined, no relay thread can be added. Shutting the sockets
  // down then wakes relays blocked in recv, and closing waits for the joins so that no descriptor
  // is reused while a relay still holds it.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listener_);
}

void RoundTripCounter::accept() {
  while (!stopping_) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    std::lock_guard lock(mu_);
    fds_.push_back(client);
    threads_.emplace_back([this, client] { relay(client); });
  }
}

void RoundTripCounter::relay(int client) {
  int server = -1;
  int connected = -1;
  if (!upstream_.empty()) {
    server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, upstream_.c_str(), sizeof un.sun_path - 1);
    connected = ::connect(server, reinterpret_cast<sockaddr*>(&un), sizeof un);
  } else {
    server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::inet_pton(AF_INET, host_.c_str(), &in.sin_addr);
    connected = ::connect(server, reinterpret_cast<sockaddr*>(&in), sizeof in);
  }
  if (connected != 0 && server >= 0) {
    ::close(server);
    server = -1;
  }
  // The client sees its connection end; its descriptor stays in fds_ for the destructor to close.
  if (server < 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  {
    std::lock_guard lock(mu_);
    fds_.push_back(server);
  }
  // The server's answers go through as they come.
  std::thread down([client, server] {
    char buf[16384];
    for (;;) {
      const auto n = ::recv(server, buf, sizeof buf, 0);
      // Either end closing stops both directions: the shutdown after this loop also wakes the recv
      // on the client below.
      if (n <= 0 || !writeAll(client, buf, static_cast<std::size_t>(n))) break;
    }
    ::shutdown(client, SHUT_RDWR);
  });
  // The service's messages are framed (a type byte, then a length counting itself), but for the
  // start-up message, which has no type byte. Each is counted before it is passed on, so a count
  // read after an answer includes the round trips that made it.
  std::string pending;
  bool started = false, executed = false;
  char buf[16384];
  for (;;) {
    const auto n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (;;) {
      const std::size_t head = started ? 1 : 0;
      // An incomplete message waits in `pending` for the next recv. The length counts its own 4
      // bytes but not the type byte, so a Sync has length 4 and takes 5 bytes.
      if (pending.size() - at < head + 4) break;
      std::uint32_t len = 0;
      std::memcpy(&len, pending.data() + at + head, 4);
      len = ntohl(len);
      if (pending.size() - at < head + len) break;
      if (started) {
        const char type = pending[at];
        // 'E' is Execute, 'S' Sync and 'Q' a simple query. Bind, Execute, Bind, Execute, Sync
        // counts once; Parse, Sync counts nothing.
        if (type == 'E') executed = true;
        if (type == 'Q' || (type == 'S' && executed)) {
          ++count_;
          executed = false;
        }
      }
      started = true;
      at += head + len;
    }
    pending.erase(0, at);
    // The bytes just received go on unchanged, even when they end inside a message.
    if (!writeAll(server, buf, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(server, SHUT_RDWR);
  down.join();
}

}  // namespace kivaro::server::testing
