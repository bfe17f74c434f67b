#pragma once
// Private to the server: one client connection, driven by the event loop that owns it.
//
// States (Conn::State) and what moves a connection between them:
//
//          accept
//            |
//            v       bytes            head (+ body)
//   +---> Waiting ----------> Reading --------------> Handling
//   |        |                   | bad head              | the loop has the answer (a quick
//   |        |                   v                       | handler's, a worker's handed back,
//   |        |                Writing <------------------+ or the rest of one it half sent)
//   | kept   |                 |   |
//   | alive  |                 |   | to be closed (asked for, or shutting down)
//   +--------|-----------------+   v
//   ^        |                  Lingering --- 1 s, or the client's end ---+
//   |        |                                                           v
//   |        +--- hang-up, time out, shutdown -----------------------> Closed
//   |
//   +--- Handling, when a worker sent the whole answer itself: the loop moves the connection
//        on once the read watching for a hang-up has ended (see `handoff`).
//
// Time limits: from accept (or a later head's first byte) the head is due within
// header_timeout; a body within body_timeout of its head; the next request, once an answer has
// gone out, within idle_timeout, whether the answer came from the loop or straight from a worker
// (the loop's sweep, see Loop, times these, not the connection's own timer, so no timer is armed
// per request). Near the connection cap the one waiting longest is closed early.
// A failing write, a client's end while reading, a handler that throws: Closed at once.
//
// Shutdown: Waiting connections close, except one that has not had its first request yet (it
// is answered, with "Connection: close", or ends at its header timeout); any other answer in
// progress goes out with "Connection: close" and the connection lingers.
//
// `Host::active` counts the connections the shutdown waits for: one is counted from its accept
// until its first answer is written, and again from the first byte of each later request until
// its answer is written.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unordered_map>

#include "common/timefmt.hpp"
#include "http/handler.hpp"
#include "http/server.hpp"
#include "http/wire.hpp"

namespace kivaro::http::detail {

class Conn;

// One event loop, run by one thread: the connections it owns need no locking among themselves.
struct Loop {
  explicit Loop(std::chrono::milliseconds idleTimeout);

 private:
  // Declared before the context: a connection dropped as the context is destroyed still takes
  // itself off the list.
  Conn* first_ = nullptr;

 public:
  boost::asio::io_context ioc{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread thread;

  // The "Date" value, formatted once a second rather than once an answer. Loop thread only.
  const std::string& date();
  timefmt::Time dateSecond{};
  std::string dateText;

  // Every connection of this loop, from its start until it closes. Loop thread only.
  void add(Conn& c);
  void remove(Conn& c);
  // Closes the kept-alive connection that has waited longest for its next request; false when
  // none is waiting.
  bool evictIdle();
  // A kept-alive connection waiting for its next request has just begun to wait, at `since`
  // (steady clock ticks). Any thread: a worker that answered straight to the socket calls it.
  void noteIdle(std::int64_t since);
  static constexpr std::int64_t kNoneIdle = std::numeric_limits<std::int64_t>::max();
  // About when the longest-waiting of this loop's kept-alive connections began to wait (steady
  // clock ticks), kNoneIdle when none is. Exact after each sweep and eviction, possibly stale in
  // between; the acceptor reads it to choose where to make room, and the loop's own scan then
  // finds the true one.
  std::atomic<std::int64_t> oldestIdle{kNoneIdle};

 private:
  void armSweep();
  void sweep();
  std::int64_t scanIdle(Conn** oldest);
  void markOldest(std::int64_t before, std::int64_t found);

  const std::chrono::steady_clock::duration idleTimeout_;  // zero: idle connections stay
  const std::chrono::steady_clock::duration sweepEvery_;
  boost::asio::steady_timer sweepTimer_{ioc};
  bool sweepArmed_ = false;
};

// What the connections share with the server that owns them.
struct Host {
  Host(Handler h, ServerOptions o);

  // Fixed before the first connection; any thread reads them.
  const Handler handler;
  const ServerOptions opts;
  boost::asio::thread_pool workers;

  std::mutex mu;
  std::condition_variable cv;  // a shutdown waiting for `active` to reach zero
  // Guarded by mu: every connection from its accept until it closes.
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  // Counted without the lock, which only a shutdown waiting for zero needs (see Conn::markIdle).
  std::atomic<std::size_t> active{0};
  std::atomic<bool> drainWanted{false};
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using tcp = boost::asio::ip::tcp;

  Conn(Host& host, Loop& loop, tcp::socket&& socket, std::string peer);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Counts the new connection in Host::active. Called by the acceptor under Host::mu, before
  // the connection is handed to its loop: a shutdown that sees it registered also waits for it.
  void countAccepted();
  // Both run on the connection's loop, in either order.
  void start();
  void onShutdown();
  // Ends a connection let in past the cap for which no room could be made after all, unless a
  // handler has its request already. On the connection's loop.
  void turnAwayLate();
  const tcp::socket::executor_type& executor() { return executor_; }

 private:
  friend struct Loop;  // its sweep reads how long a connection has waited, and closes it
  // When this kept-alive connection began to wait for its next request; nothing when it is not
  // waiting. The first request of a connection is timed by header_timeout instead.
  std::optional<std::chrono::steady_clock::time_point> idleSince() const;
  enum class State { Waiting, Reading, Handling, Writing, Lingering, Closed };
  enum class Direct { Sent, Partial, Declined };

  // A file to stream as the body, opened where the handler ran.
  struct OpenFile {
    int fd = -1;
    off_t offset = 0;
    std::uint64_t length = 0;
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile(OpenFile&& o) noexcept;
    OpenFile& operator=(OpenFile&& o) noexcept;
    ~OpenFile();
  };
  // A handler's answer, made ready for the connection on the thread that ran the handler.
  struct Answer {
    Response res;
    OpenFile file;
    bool close = false;
  };
  // What the answer's framing depends on, fixed when the request is dispatched. A worker gets
  // its own copy, so it reads none of the loop's fields.
  struct Framing {
    bool keepAlive = true, http10 = false, isHead = false, closing = false;
  };

  void markActive();
  void markIdle();
  void armTimer(std::chrono::steady_clock::duration d);
  void disarmTimer();
  void onTimer();
  void waitForRequest();
  void watch();
  void onWatch(boost::beast::error_code ec);
  void beginRead();
  void onHeader(boost::beast::error_code ec);
  void readBody();
  void rejectRequest(int status, std::string_view message);
  void dispatch(bool overflow);
  void runOnWorker(const std::shared_ptr<Conn>& self, const std::shared_ptr<Request>& req, Framing f);
  Direct answerDirectly(const std::shared_ptr<Conn>& self, Answer& a, Framing f, std::string& rest);
  void answeredDirectly();
  void deliver(Answer a, Framing f);
  void writeRest(std::string rest);
  void writeResponse(Response res, Framing f);
  void dropFile();
  void sendFile();
  void afterResponse();
  void linger();
  void drain();
  void close();
  static OpenFile openFile(Response& res);
  static std::optional<Answer> run(Host& host, Request& req, bool keepAlive);

  // Fixed at construction; any thread reads them.
  Host& srv;
  Loop& loop;
  const std::string remote;
  const tcp::socket::executor_type executor_;  // the loop's, where every step is posted

  // The socket belongs to the loop, with one exception: while a worker runs the handler
  // (Handling, `kAnswered` not yet set) the worker may write the answer to it, through
  // answerDirectly only, and the loop neither writes it nor closes it meanwhile.
  tcp::socket sock;

  // Event loop only.
  boost::asio::steady_timer timer;
  boost::beast::flat_buffer buf;
  std::optional<wire::Parser> parser;
  State state = State::Waiting;
  bool counted = false;       // in srv.active
  bool firstRequest = true;
  bool closeAfter = false;    // end the connection after the answer being written
  bool watching = false;      // a read outside of any request is outstanding (see watch)
  unsigned timerGen = 0;      // a fired timer acts only if it is still the latest one armed
  bool timerArmed = false;
  std::shared_ptr<std::atomic<bool>> cancelled;  // the flag the running handler sees
  boost::beast::error_code watchError;           // how the watch during Handling ended
  std::string head, body;                        // the answer being written
  int fileFd = -1;
  off_t fileOffset = 0;
  std::uint64_t fileLeft = 0;
  // The loop's list of its connections (Loop::add).
  bool listed = false;
  Conn* prev = nullptr;
  Conn* next = nullptr;
  std::chrono::steady_clock::time_point waitingSince;  // of the wait in Waiting after an answer

  // Shared between the loop and the worker running this connection's handler. Sequentially
  // consistent on purpose: each side stores its own bit, then loads the other's, so at least
  // one of them sees both (see answerDirectly).
  std::atomic<bool> shutdownSeen{false};  // set by the loop only
  // While a worker runs the handler: whether it has answered straight to the socket
  // (kAnswered, set by the worker), and whether the watch has ended meanwhile, or none was out
  // (kWatchDone, set by the loop). Whichever side sets the second bit moves the connection on,
  // on the loop (answeredDirectly). Reset by the loop before the next hand-off.
  static constexpr unsigned kAnswered = 1, kWatchDone = 2;
  std::atomic<unsigned> handoff{0};
  // When the worker finished answering straight to the socket (steady clock ticks): stored
  // before it publishes kAnswered, read by the loop only after it sees kAnswered.
  std::atomic<std::int64_t> answeredAt{0};
};

}  // namespace kivaro::http::detail
