#pragma once
// HTTP/1.1 over plain TCP on Boost.Beast. Connections are accepted and read asynchronously on a
// few event loops, one thread each, so an idle kept-alive connection costs no thread. Handlers
// that may wait on PostgreSQL or Redis run on a bounded worker pool; the ones ServerOptions::quick
// picks are answered on the loop itself.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "http/handler.hpp"

namespace kivaro::http {

struct ServerOptions {
  std::chrono::milliseconds header_timeout{5000};  // first header after accept; later, from its first byte
  // The whole body is due within this long of its head; past it the connection is closed
  // without an answer.
  std::chrono::milliseconds body_timeout{30000};
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;        // beyond it the body is cut and the connection closed
  std::size_t io_threads = 0;        // event loops; 0: one per processor
  std::size_t worker_threads = 32;
  // Requests whose handling never waits (no database, no Redis, no disk): answered on the event
  // loop that read them, sparing the two hand-offs to and from a worker. Empty: none.
  std::function<bool(const Request&)> quick;
  std::size_t max_header_fields = 100;
  // Told when a handler throws: that request is dropped without an answer and its connection
  // closed, while the server stays up. Called on the thread that ran the handler.
  std::function<void(std::string_view remote_addr, std::string_view what)> on_handler_error;
  // A kept-alive connection waiting this long for its next request is closed; 0: never. The
  // service's setting is at least 16 s; tests use less.
  std::chrono::milliseconds idle_timeout{75000};
  // Open connections (idle ones included) beyond which a new one is accepted and closed at
  // once; 0: no limit. In the last tenth below it, each new connection closes the kept-alive
  // connection idle longest, so that clients holding idle connections cannot fill it; at the
  // cap a new connection is let in while one is being closed for it (the count may pass the cap
  // by the closes still under way), and turned away only when none is idle.
  std::size_t max_connections = 10000;
  // Told when a connection was turned away for the limit, at most once a minute. Called on the
  // thread that accepts connections.
  std::function<void(std::size_t max_connections)> on_connection_limit;
  // Told when accepting failed for want of descriptors (the process's or the system's), at
  // most once a minute; the accept is retried shortly. Called on the thread that accepts.
  std::function<void(std::string_view error)> on_descriptors_exhausted;
};

// The error Shutdown returns when the grace period ran out first: the one deadline sentinel,
// under the name this header has always given it.
inline constexpr const Sentinel& ErrShutdownDeadline = ErrDeadlineExceeded;

// The destructor closes every connection and waits for handlers still running; a thread in Serve
// must have returned from it first.
class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" (empty host: every interface; port 0: any free port).
  Status Listen(const std::string& addr);
  // The bound port, after Listen.
  unsigned short Port() const;
  // Serves until Shutdown; returns an error only for a failure other than the shutdown itself.
  Status Serve();
  // Stops listening at once, closes idle connections, waits for active requests up to `grace`.
  // Fails with a deadline error when requests were still running then. Callable from any thread.
  Status Shutdown(std::chrono::milliseconds grace);
  // Connections open now (idle ones included).
  std::size_t OpenConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivaro::http
