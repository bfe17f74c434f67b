#include "http/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/conn.hpp"
#include "http/wire.hpp"

namespace kivaro::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using detail::Conn;
using detail::Loop;

// A full server, or one out of descriptors, says so to the operator no more often than this.
constexpr auto kConnectionLimitReport = std::chrono::minutes(1);

std::vector<std::unique_ptr<Loop>> makeLoops(const ServerOptions& opts) {
  std::size_t n = opts.io_threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<Loop>> loops;
  for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>(opts.idle_timeout));
  return loops;
}

bool outOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == beast::error_code(ENFILE, beast::system_category());
}

}  // namespace

struct Server::Impl {
  // Declared first, so that it outlives the loops and the connections they still hold.
  detail::Host host;
  // Connections are spread over the loops in turn; the listener lives on the first.
  std::vector<std::unique_ptr<Loop>> loops;
  // Listener's loop only.
  std::size_t nextLoop = 0;
  bool accepting = false;  // an async_accept is outstanding
  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  std::optional<std::chrono::steady_clock::time_point> lastLimitReport, lastDescriptorReport;

  // Guarded by host.mu. Two conditions, so that the thread parked in Serve is not woken by every
  // request's end: host.cv for Shutdown (the listener closed, or no request active), serveCv
  // for Serve (the listener closed).
  std::condition_variable serveCv;
  bool listening = false, serving = false, shuttingDown = false, listenerClosed = false;
  unsigned short port = 0;

  Impl(Handler h, ServerOptions o)
      : host(std::move(h), std::move(o)),
        loops(makeLoops(host.opts)),
        acceptor(loops.front()->ioc),
        acceptRetry(loops.front()->ioc) {}

  asio::io_context& listenerLoop() { return loops.front()->ioc; }

  void accept();
  Loop* longestIdle() const;
  void makeRoomFor(Loop& l, const std::shared_ptr<Conn>& conn, bool pastCap);
  void turnAway(tcp::socket& socket);
  void acceptFailed(const beast::error_code& ec);
  void closeListener();
  void listenerDone();
};

void Server::Impl::accept() {
  Loop& target = *loops[nextLoop++ % loops.size()];
  accepting = true;
  acceptor.async_accept(target.ioc, [this, &target](beast::error_code ec, tcp::socket socket) {
    accepting = false;
    // A connection taken just as the listener closed is still served below; the listener
    // counts as closed once no accept is outstanding (see closeListener).
    if (ec && !acceptor.is_open()) return listenerDone();
    if (ec == asio::error::operation_aborted) return;
    if (ec) return acceptFailed(ec);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto peer = socket.remote_endpoint(ignored);
    std::shared_ptr<Conn> conn;
    Loop* makeRoom = nullptr;
    bool late = false, pastCap = false;
    {
      std::lock_guard lk(host.mu);
      const auto max = host.opts.max_connections;
      const auto open = host.conns.size();
      pastCap = max != 0 && open >= max;
      // Clients that keep connections open and quiet would otherwise fill the cap and lock
      // everyone else out: in its last tenth each newcomer costs the connection idle longest.
      if (max != 0 && open >= max - max / 10) makeRoom = longestIdle();
      if (!pastCap || makeRoom) {
        conn = std::make_shared<Conn>(host, target, std::move(socket), wire::FormatAddr(peer));
        host.conns.emplace(conn.get(), conn);
        // Counted under the lock the shutdown takes, and before listenerDone (on this loop)
        // lets the shutdown's wait end: the shutdown waits for this one.
        conn->countAccepted();
        // Taken while the shutdown closes the listener, it is answered all the same (the
        // shutdown's own list missed it): its client connected before the listener closed.
        late = shuttingDown;
      }
    }
    if (makeRoom) makeRoomFor(*makeRoom, conn, pastCap);
    if (!conn) turnAway(socket);
    else if (late) asio::post(conn->executor(), [conn] {
      conn->start();
      conn->onShutdown();
    });
    else asio::dispatch(conn->executor(), [conn] { conn->start(); });
    if (acceptor.is_open()) accept();
    else listenerDone();
  });
}

// The loop holding the connection idle longest, or none when no connection is idle. The loops'
// lists change meanwhile, so the choice may be slightly off, which costs nothing but fairness.
Loop* Server::Impl::longestIdle() const {
  Loop* found = nullptr;
  std::int64_t oldest = Loop::kNoneIdle;
  for (const auto& l : loops) {
    const auto since = l->oldestIdle.load(std::memory_order_relaxed);
    if (since < oldest) {
      oldest = since;
      found = l.get();
    }
  }
  return found;
}

// The loop closes its connection idle longest. A newcomer let in past the cap on the strength
// of it is closed instead when none is idle after all (the mark was stale), so that the cap is
// passed only by the closes under way.
void Server::Impl::makeRoomFor(Loop& l, const std::shared_ptr<Conn>& conn, bool pastCap) {
  asio::post(l.ioc, [&l, newcomer = pastCap ? std::weak_ptr<Conn>(conn) : std::weak_ptr<Conn>()] {
    if (l.evictIdle()) return;
    if (auto c = newcomer.lock()) asio::post(c->executor(), [c] { c->turnAwayLate(); });
  });
}

// Running out of descriptors and the like passes; accept again shortly rather than spin. Out of
// descriptors, the operator hears of it, and the connection idle longest is closed so that the
// one waiting in the backlog can be taken on the next try.
void Server::Impl::acceptFailed(const beast::error_code& ec) {
  if (outOfDescriptors(ec)) {
    if (Loop* l = longestIdle()) makeRoomFor(*l, nullptr, false);
    const auto now = std::chrono::steady_clock::now();
    if (!lastDescriptorReport || now - *lastDescriptorReport >= kConnectionLimitReport) {
      lastDescriptorReport = now;
      if (host.opts.on_descriptors_exhausted) host.opts.on_descriptors_exhausted(ec.message());
    }
  }
  acceptRetry.expires_after(std::chrono::milliseconds(50));
  acceptRetry.async_wait([this](beast::error_code e) {
    if (!e && acceptor.is_open()) accept();
  });
}

// Accepted and closed at once rather than left in the backlog, where it would wait unanswered
// for as long as the client cares to.
void Server::Impl::turnAway(tcp::socket& socket) {
  beast::error_code ignored;
  socket.close(ignored);
  const auto now = std::chrono::steady_clock::now();
  if (lastLimitReport && now - *lastLimitReport < kConnectionLimitReport) return;
  lastLimitReport = now;
  if (host.opts.on_connection_limit) host.opts.on_connection_limit(host.opts.max_connections);
}

// An accept already completed is not undone by closing the acceptor: its handler still runs
// with the new socket. So the listener is done, for Serve and Shutdown, only once no accept is
// outstanding; connections counted before then are awaited by the shutdown.
void Server::Impl::closeListener() {
  beast::error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  if (!accepting) listenerDone();
}

void Server::Impl::listenerDone() {
  std::lock_guard lk(host.mu);
  listenerClosed = true;
  host.cv.notify_all();
  serveCv.notify_all();
}

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(handler), std::move(opts))) {}

Server::~Server() {
  bool serving;
  {
    std::lock_guard lk(impl_->host.mu);
    impl_->shuttingDown = true;
    serving = impl_->serving;
  }
  if (serving) asio::post(impl_->listenerLoop(), [impl = impl_.get()] { impl->closeListener(); });
  else impl_->closeListener();
  // Stopping the loops drops every connection: their sockets close as their last owners go.
  for (auto& l : impl_->loops) {
    l->work.reset();
    l->ioc.stop();
  }
  for (auto& l : impl_->loops)
    if (l->thread.joinable()) l->thread.join();
  impl_->host.workers.join();
  {
    std::lock_guard lk(impl_->host.mu);
    impl_->listenerClosed = true;
    impl_->host.cv.notify_all();
    impl_->serveCv.notify_all();
  }
}

Status Server::Listen(const std::string& addr) {
  auto fail = [&](const beast::error_code& ec) { return Fail("listen tcp " + addr + ": " + ec.message()); };
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // Every interface: one dual-stack socket where IPv6 exists, IPv4 alone otherwise.
    unsigned long n = 0;
    auto [p, err] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (err != std::errc{} || p != port.data() + port.size() || n > 65535) return Fail("listen tcp " + addr + ": bad port");
    candidates = {tcp::endpoint(tcp::v6(), static_cast<unsigned short>(n)),
                  tcp::endpoint(tcp::v4(), static_cast<unsigned short>(n))};
  } else {
    tcp::resolver resolver(impl_->listenerLoop());
    auto results = resolver.resolve(host, port, ec);
    if (ec) return fail(ec);
    for (const auto& r : results) candidates.push_back(r.endpoint());
    // A name listens on one of its addresses; IPv4 first, which every local client can reach.
    std::ranges::stable_partition(candidates, [](const tcp::endpoint& ep) { return ep.address().is_v4(); });
  }
  auto& acc = impl_->acceptor;
  for (const auto& ep : candidates) {
    acc.close(ec);
    acc.open(ep.protocol(), ec);
    if (ec) continue;
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) continue;
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    std::lock_guard lk(impl_->host.mu);
    impl_->port = acc.local_endpoint().port();
    impl_->listening = true;
    return {};
  }
  acc.close();
  return fail(ec);
}

unsigned short Server::Port() const {
  std::lock_guard lk(impl_->host.mu);
  return impl_->port;
}

std::size_t Server::OpenConnections() const {
  std::lock_guard lk(impl_->host.mu);
  return impl_->host.conns.size();
}

Status Server::Serve() {
  {
    std::lock_guard lk(impl_->host.mu);
    if (!impl_->listening) return Fail("serve: not listening");
    if (impl_->serving) return Fail("serve: already serving");
    if (impl_->shuttingDown) return {};
    impl_->serving = true;
  }
  for (auto& l : impl_->loops) {
    l->work.emplace(l->ioc.get_executor());
    l->thread = std::thread([loop = l.get()] { loop->ioc.run(); });
  }
  asio::post(impl_->listenerLoop(), [impl = impl_.get()] { impl->accept(); });
  std::unique_lock lk(impl_->host.mu);
  impl_->serveCv.wait(lk, [&] { return impl_->listenerClosed; });
  return {};
}

Status Server::Shutdown(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<std::shared_ptr<Conn>> open;
  bool serving;
  {
    std::lock_guard lk(impl_->host.mu);
    impl_->shuttingDown = true;
    serving = impl_->serving;
    for (auto& [_, weak] : impl_->host.conns)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  if (!serving) {
    impl_->closeListener();
    return {};
  }
  asio::post(impl_->listenerLoop(), [impl = impl_.get()] { impl->closeListener(); });
  for (auto& c : open) asio::post(c->executor(), [c] { c->onShutdown(); });
  open.clear();
  impl_->host.drainWanted.store(true);
  std::unique_lock lk(impl_->host.mu);
  if (!impl_->host.cv.wait_until(lk, deadline, [&] { return impl_->listenerClosed && impl_->host.active.load() == 0; }))
    return Unexpected(ErrShutdownDeadline);
  return {};
}

}  // namespace kivaro::http
