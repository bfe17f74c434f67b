#include "http/conn.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "http/parse.hpp"

namespace kivaro::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// After the answer that ends a connection, what the client still sends is read and dropped for
// this long, so that closing does not reset the connection before the client has read the
// answer (a reset can discard it).
constexpr auto kLingerTime = std::chrono::seconds(1);
// The largest piece of a file handed to the kernel at once.
constexpr std::size_t kSendfileChunk = 1 << 20;
// Between requests a connection keeps a read buffer of up to this size and waits with a read into
// it: a bare readiness wait has to re-arm the descriptor with a system call on every request.
// A larger buffer, left by a large header, is given back.
constexpr std::size_t kIdleBuffer = 1024;

bool isProtocolError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

const std::string& Loop::date() {
  const auto now = std::chrono::floor<std::chrono::seconds>(timefmt::Now());
  if (now != dateSecond) {
    dateSecond = now;
    dateText = timefmt::IMFFixdate(now);
  }
  return dateText;
}

// A timeout beyond this is as good as none, and keeps the deadline arithmetic from overflowing.
constexpr std::chrono::steady_clock::duration kLongestIdle = std::chrono::hours(24 * 365);

// How often a loop looks for connections past their idle timeout: a quarter of it, so that
// one is closed at most a quarter late, but at most once a second.
std::chrono::steady_clock::duration sweepPeriod(std::chrono::steady_clock::duration idleTimeout) {
  using namespace std::chrono_literals;
  if (idleTimeout.count() == 0) return 1s;
  return std::clamp<std::chrono::steady_clock::duration>(idleTimeout / 4, 1ms, 1s);
}

std::int64_t ticks(std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); }

Loop::Loop(std::chrono::milliseconds idleTimeout)
    : idleTimeout_(std::min<std::chrono::steady_clock::duration>(
          std::max(idleTimeout, std::chrono::milliseconds(0)), kLongestIdle)),
      sweepEvery_(sweepPeriod(idleTimeout_)) {}

void Loop::add(Conn& c) {
  if (c.listed) return;
  c.listed = true;
  c.prev = nullptr;
  c.next = first_;
  if (first_) first_->prev = &c;
  first_ = &c;
  if (!sweepArmed_) armSweep();
}

void Loop::remove(Conn& c) {
  if (!c.listed) return;
  c.listed = false;
  if (c.prev) c.prev->next = c.next;
  else first_ = c.next;
  if (c.next) c.next->prev = c.prev;
  c.prev = c.next = nullptr;
}

void Loop::noteIdle(std::int64_t since) {
  // Only an empty mark is filled: one already there is older.
  std::int64_t none = kNoneIdle;
  if (oldestIdle.load(std::memory_order_relaxed) == kNoneIdle)
    oldestIdle.compare_exchange_strong(none, since, std::memory_order_relaxed);
}

// When the longest-waiting connection began to wait, and which it is; kNoneIdle when none waits.
std::int64_t Loop::scanIdle(Conn** oldest) {
  std::int64_t found = kNoneIdle;
  *oldest = nullptr;
  for (Conn* c = first_; c; c = c->next)
    if (const auto since = c->idleSince(); since && ticks(*since) < found) {
      found = ticks(*since);
      *oldest = c;
    }
  return found;
}

// Stores what a scan found, unless a worker marked a connection idle meanwhile: that mark is
// newer than the scan, and overwriting it with "none" would hide the connection until the next
// sweep.
void Loop::markOldest(std::int64_t before, std::int64_t found) {
  oldestIdle.compare_exchange_strong(before, found, std::memory_order_relaxed);
}

bool Loop::evictIdle() {
  const auto before = oldestIdle.load(std::memory_order_relaxed);
  Conn* oldest = nullptr;
  if (scanIdle(&oldest) == kNoneIdle) {
    markOldest(before, kNoneIdle);
    return false;
  }
  // Every listed connection is owned by an operation of its own, which may end during close:
  // held here as well, so that it cannot end while it is being closed.
  oldest->shared_from_this()->close();
  Conn* next = nullptr;
  markOldest(before, scanIdle(&next));
  return true;
}

void Loop::armSweep() {
  sweepArmed_ = true;
  sweepTimer_.expires_after(sweepEvery_);
  sweepTimer_.async_wait([this](beast::error_code ec) {
    sweepArmed_ = false;
    if (!ec) sweep();
  });
}

// A few thousand connections at most per loop, looked at once a period: cheaper than a timer
// armed and cancelled on every request, and it sees the connections a worker answered, which
// the loop otherwise hears of only with their next request.
void Loop::sweep() {
  const auto before = oldestIdle.load(std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  std::int64_t oldest = kNoneIdle;
  for (Conn* c = first_; c;) {
    Conn* const next = c->next;
    if (const auto since = c->idleSince()) {
      if (idleTimeout_.count() > 0 && now - *since >= idleTimeout_) c->shared_from_this()->close();
      else oldest = std::min(oldest, ticks(*since));
    }
    c = next;
  }
  markOldest(before, oldest);
  if (first_) armSweep();
}

Host::Host(Handler h, ServerOptions o)
    : handler(std::move(h)), opts(std::move(o)), workers(std::max<std::size_t>(1, opts.worker_threads)) {}

Conn::OpenFile::OpenFile(OpenFile&& o) noexcept : fd(std::exchange(o.fd, -1)), offset(o.offset), length(o.length) {}

Conn::OpenFile& Conn::OpenFile::operator=(OpenFile&& o) noexcept {
  std::swap(fd, o.fd);
  offset = o.offset;
  length = o.length;
  return *this;
}

Conn::OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

Conn::Conn(Host& host, Loop& l, tcp::socket&& socket, std::string peer)
    : srv(host),
      loop(l),
      remote(std::move(peer)),
      executor_(socket.get_executor()),
      sock(std::move(socket)),
      timer(executor_),
      buf(host.opts.max_header_bytes + 4096) {}

Conn::~Conn() {
  if (fileFd >= 0) ::close(fileFd);
  // Only a connection dropped by a stopped loop is still listed; nothing else reads the list then.
  loop.remove(*this);
}

std::optional<std::chrono::steady_clock::time_point> Conn::idleSince() const {
  if (state == State::Waiting && !firstRequest) return waitingSince;
  if (state == State::Handling && (handoff.load() & kAnswered))
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(answeredAt.load(std::memory_order_relaxed)));
  return std::nullopt;
}

void Conn::countAccepted() { markActive(); }

void Conn::markActive() {
  if (counted) return;
  counted = true;
  srv.active.fetch_add(1);
}

void Conn::markIdle() {
  if (!counted) return;
  counted = false;
  // Either this sees the shutdown's flag, or the shutdown sees the count already at zero.
  if (srv.active.fetch_sub(1) == 1 && srv.drainWanted.load()) {
    std::lock_guard lk(srv.mu);
    srv.cv.notify_all();
  }
}

void Conn::armTimer(std::chrono::steady_clock::duration d) {
  const unsigned gen = ++timerGen;
  timerArmed = true;
  timer.expires_after(d);
  timer.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (ec || gen != self->timerGen) return;
    self->timerArmed = false;
    self->onTimer();
  });
}

void Conn::disarmTimer() {
  if (!timerArmed) return;
  timerArmed = false;
  ++timerGen;
  timer.cancel();
}

void Conn::onTimer() {
  // The head or the body took too long, or the lingering close is over.
  if (state == State::Waiting || state == State::Reading || state == State::Lingering) close();
}

void Conn::start() {
  if (state == State::Closed) return;
  loop.add(*this);
  // The first request's header is due within the limit of the accept itself. A shutdown that
  // came first leaves it to be answered all the same: the client connected before it.
  armTimer(srv.opts.header_timeout);
  watch();
}

void Conn::waitForRequest() {
  state = State::Waiting;
  markIdle();
  if (shutdownSeen) return close();
  parser.reset();
  if (buf.size() > 0) return beginRead();
  waitingSince = std::chrono::steady_clock::now();
  loop.noteIdle(ticks(waitingSince));
  // Still out from the last request, the watch goes on as the wait for the next one.
  if (watching) return;
  // Idle: a small buffer, no parser, no timer of its own for a kept-alive connection.
  if (buf.capacity() > kIdleBuffer) buf.shrink_to_fit();
  watch();
}

// The one read outstanding between requests: the wait for the next request, and while a handler
// runs, the watch for the client hanging up. Started only with nothing buffered, and no other
// read of the buffer starts before it ends. What it reads is kept for the next request in any
// state; it is never cancelled, so it outlives the answer and becomes the next wait.
void Conn::watch() {
  watching = true;
  sock.async_read_some(buf.prepare(kIdleBuffer / 2), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->watching = false;
    self->buf.commit(n);
    self->onWatch(ec);
  });
}

void Conn::onWatch(beast::error_code ec) {
  switch (state) {
    case State::Waiting:
      if (ec) return close();
      return beginRead();
    case State::Handling:
      watchError = ec;
      if (handoff.fetch_or(kWatchDone) & kAnswered) return answeredDirectly();
      // The handler may give up early for a client that is gone. Data instead is a pipelined
      // request, left in the buffer for the next read.
      if (ec) cancelled->store(true);
      return;
    case State::Lingering:
      if (ec) return close();
      return drain();
    default:
      // The answer is on its way; the next step finds the bytes in the buffer.
      return;
  }
}

void Conn::beginRead() {
  state = State::Reading;
  markActive();
  parser.emplace();
  wire::ConfigureParser(*parser, srv.opts.max_header_bytes, srv.opts.max_body_bytes);
  // Nearly always the whole head came in one read: parse it here, with no timer to arm and
  // cancel and no trip through the loop. A head still incomplete goes on being read below.
  if (buf.size() > 0) {
    beast::error_code ec;
    const auto used = parser->put(buf.data(), ec);
    buf.consume(used);
    if (ec != bhttp::error::need_more) return onHeader(ec);
  }
  if (!firstRequest) armTimer(srv.opts.header_timeout);
  bhttp::async_read_header(sock, buf, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->onHeader(ec);
  });
}

void Conn::onHeader(beast::error_code ec) {
  if (state != State::Reading) return;
  disarmTimer();
  bool overflow = false;
  if (ec == bhttp::error::body_limit) {
    // The declared length is already too much: nothing of the body is read.
    overflow = true;
  } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return rejectRequest(431, "request header fields too large");
  } else if (ec) {
    if (isProtocolError(ec)) return rejectRequest(400, "bad request");
    return close();
  }
  if (!overflow && !parser->is_done()) {
    // A client that sends a head and then the body slowly, or never, holds a connection and a
    // parser: the whole body is due within this limit of the head, or the connection ends
    // unanswered (the request is incomplete, so there is nothing to answer).
    armTimer(srv.opts.body_timeout);
    const auto& msg = parser->get();
    if (msg.version() >= 11 && beast::iequals(msg[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(sock, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (self->state != State::Reading) return;
                                 if (ec) return self->close();
                                 self->readBody();
                               });
    }
    return readBody();
  }
  dispatch(overflow);
}

void Conn::readBody() {
  bhttp::async_read(sock, buf, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->state != State::Reading) return;
    self->disarmTimer();
    if (ec == bhttp::error::body_limit) return self->dispatch(true);
    if (ec && isProtocolError(ec)) return self->rejectRequest(400, "bad request");
    if (ec) return self->close();
    self->dispatch(false);
  });
}

void Conn::rejectRequest(int status, std::string_view message) {
  Response res;
  PlainError(res, status, message);
  closeAfter = true;
  writeResponse(std::move(res), Framing{});
}

void Conn::dispatch(bool overflow) {
  auto& msg = parser->get();
  auto built = wire::RequestFromHead(msg, parser->chunked(), srv.opts.max_header_fields);
  if (!built) {
    if (built.error().is(ErrHeaderTooLarge)) return rejectRequest(431, "request header fields too large");
    return rejectRequest(400, "bad request");
  }
  built->remote_addr = remote;
  built->SetBody(std::move(msg.body()), overflow);
  Framing f;
  f.keepAlive = msg.keep_alive() && !overflow;
  f.http10 = msg.version() < 11;
  f.isHead = built->method == "HEAD";
  f.closing = closeAfter;
  parser.reset();
  state = State::Handling;

  if (srv.opts.quick && srv.opts.quick(*built)) {
    auto answer = run(srv, *built, f.keepAlive);
    if (!answer) return close();
    return deliver(std::move(*answer), f);
  }

  auto req = std::make_shared<Request>(std::move(*built));
  cancelled = std::make_shared<std::atomic<bool>>(false);
  req->ctx.cancelled = cancelled;
  // While the handler runs, notice the client hanging up, so the handler may give up early.
  // With the next request already here the client is still on.
  if (buf.size() == 0 && !watching) watch();
  watchError = {};
  handoff.store(watching ? 0 : kWatchDone);
  asio::post(srv.workers, [self = shared_from_this(), req, f] { self->runOnWorker(self, req, f); });
}

// On a worker. Apart from answerDirectly, it reads nothing of the connection but what is fixed
// (srv, the executor) and touches the rest only through tasks posted to the loop.
void Conn::runOnWorker(const std::shared_ptr<Conn>& self, const std::shared_ptr<Request>& req, Framing f) {
  auto answer = run(srv, *req, f.keepAlive);
  if (!answer) return asio::post(executor_, [self] { self->close(); });
  std::string rest;
  switch (answerDirectly(self, *answer, f, rest)) {
    case Direct::Sent:
      return;
    case Direct::Partial:
      return asio::post(executor_, [self, rest = std::move(rest)]() mutable {
        if (self->state == State::Handling) self->writeRest(std::move(rest));
      });
    case Direct::Declined:
      break;
  }
  asio::post(executor_, [self, a = std::make_shared<Answer>(std::move(*answer)), f] {
    if (self->state != State::Handling) return;
    self->deliver(std::move(*a), f);
  });
}

// On the worker that ran the handler: sends an answer held in memory straight to the socket,
// sparing the loop a wake-up. The only place a thread other than the loop uses the socket.
//
// Invariants it relies on and keeps:
// - The loop is in Handling and has not seen kAnswered, so it neither writes the socket nor
//   closes it (a hang-up only flags `cancelled`; a shutdown closes only once kAnswered is set):
//   the descriptor is still this connection's and no other write interleaves.
// - It reads no field of the loop's: `f` is the worker's copy; shutdownSeen is atomic.
// - Declined, with nothing sent, when the answer needs the loop: a file to stream, the
//   connection to end (asked for, or a shutdown seen). Partial when the socket took only some
//   of it: `rest` is for the loop to send; kAnswered stays unset.
// - Sent: it stores answeredAt, publishes kAnswered and touches nothing of the connection after
//   that but atomics and posts. From then on the connection counts as idle for the loop's sweep,
//   which may close it, as a shutdown may. If the watch has ended already the loop is waiting
//   for this bit, so the worker moves the connection on; if a shutdown came after the check above, the loop may have looked
//   at `handoff` before the bit was set, so the worker hands it the shutdown again. The
//   shutdown's store and this load are both sequentially consistent, so at least one side sees
//   the other's write.
Conn::Direct Conn::answerDirectly(const std::shared_ptr<Conn>& self, Answer& a, Framing f, std::string& rest) {
  Response& res = a.res;
  if (a.close || f.closing || shutdownSeen.load() || a.file.fd >= 0 || res.file || res.status < 100 ||
      res.status > 999)
    return Direct::Declined;
  const std::string lines = wire::FormatHead(res, res.body.size(), false, f.isHead, f.http10, false,
                                             timefmt::IMFFixdate(timefmt::Now()));
  const bool withBody = !f.isHead && !wire::Bodyless(res);
  iovec iov[2] = {{const_cast<char*>(lines.data()), lines.size()},
                  {withBody ? res.body.data() : nullptr, withBody ? res.body.size() : 0}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  const std::size_t total = iov[0].iov_len + iov[1].iov_len;
  ssize_t n;
  do n = ::sendmsg(sock.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Direct::Declined;  // the loop's own write meets the same state
  if (static_cast<std::size_t>(n) < total) {
    rest = lines + (withBody ? res.body : std::string());
    rest.erase(0, static_cast<std::size_t>(n));
    return Direct::Partial;
  }
  const auto answered = ticks(std::chrono::steady_clock::now());
  answeredAt.store(answered, std::memory_order_relaxed);
  const unsigned seen = handoff.fetch_or(kAnswered);
  loop.noteIdle(answered);  // the loop outlives the connection, which `self` keeps anyway
  if (seen & kWatchDone)
    asio::post(executor_, [self] { self->answeredDirectly(); });
  else if (shutdownSeen.load())
    asio::post(executor_, [self] { self->onShutdown(); });
  return Direct::Sent;
}

// On the loop, once a worker has answered directly and the watch has ended.
void Conn::answeredDirectly() {
  if (state != State::Handling) return;  // closed by a shutdown meanwhile
  handoff.store(0);
  cancelled.reset();
  firstRequest = false;
  if (watchError) return close();
  waitForRequest();
}

void Conn::deliver(Answer a, Framing f) {
  closeAfter = closeAfter || a.close;
  fileFd = std::exchange(a.file.fd, -1);
  fileOffset = a.file.offset;
  fileLeft = a.file.length;
  writeResponse(std::move(a.res), f);
}

void Conn::writeRest(std::string rest) {
  state = State::Writing;
  markActive();
  head = std::move(rest);
  body.clear();
  asio::async_write(sock, asio::buffer(head), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->close();
    self->sendFile();
  });
}

void Conn::writeResponse(Response res, Framing f) {
  state = State::Writing;
  markActive();
  if (shutdownSeen) closeAfter = true;
  if (res.status < 100 || res.status > 999) {
    PlainError(res, 500, "internal server error");
    dropFile();
  }
  const bool hasFile = res.file.has_value() && fileFd >= 0;
  const std::uint64_t length = hasFile ? res.file->length : res.body.size();
  head = wire::FormatHead(res, length, hasFile, f.isHead, f.http10, closeAfter, loop.date());

  if (f.isHead || wire::Bodyless(res)) {
    body.clear();
    dropFile();
  } else {
    body = std::move(res.body);
    if (!hasFile) dropFile();
  }
  if (hasFile && (f.isHead || wire::Bodyless(res))) fileLeft = 0;

  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
  if (hasFile) bufs[1] = asio::const_buffer();
  asio::async_write(sock, bufs, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->close();
    self->sendFile();
  });
}

void Conn::dropFile() {
  if (fileFd >= 0) ::close(fileFd);
  fileFd = -1;
  fileLeft = 0;
}

// Streams the file straight from the page cache to the socket; nothing of it is buffered here.
void Conn::sendFile() {
  while (fileFd >= 0 && fileLeft > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(fileLeft, kSendfileChunk));
    ssize_t n = ::sendfile(sock.native_handle(), fileFd, &fileOffset, want);
    if (n > 0) {
      fileLeft -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return sock.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->close();
        self->sendFile();
      });
    }
    // The file shrank since it was opened, or the socket failed: the promised length cannot be
    // kept, so the connection must end here.
    dropFile();
    return close();
  }
  dropFile();
  afterResponse();
}

void Conn::afterResponse() {
  head.clear();
  head.shrink_to_fit();
  body.clear();
  body.shrink_to_fit();
  cancelled.reset();
  firstRequest = false;
  if (closeAfter || shutdownSeen) return linger();
  waitForRequest();
}

void Conn::linger() {
  state = State::Lingering;
  markIdle();
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  armTimer(kLingerTime);
  // An outstanding watch drains first; its end continues the draining.
  if (!watching) drain();
}

void Conn::drain() {
  buf.consume(buf.size());
  sock.async_read_some(buf.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->state != State::Lingering) return;
    if (ec) return self->close();
    self->drain();
  });
}

void Conn::onShutdown() {
  shutdownSeen = true;
  // A client that has only just connected is about to send its first request: that one is
  // answered (with "Connection: close"), unless the header timer armed at the accept ends it
  // first. It has been counted since the accept, so the shutdown waits for it.
  if (state == State::Waiting && firstRequest) return;
  // Answered straight from a worker, a connection is idle before the loop has moved it on.
  if (state == State::Waiting || (state == State::Handling && (handoff.load() & kAnswered))) close();
  // Otherwise the answer in progress goes out with "Connection: close".
}

void Conn::turnAwayLate() {
  if (state == State::Waiting || state == State::Reading) close();
}

void Conn::close() {
  if (state == State::Closed) return;
  state = State::Closed;
  loop.remove(*this);
  disarmTimer();
  dropFile();
  beast::error_code ec;
  sock.close(ec);
  parser.reset();
  markIdle();
  std::lock_guard lk(srv.mu);
  srv.conns.erase(this);
}

// Runs where the handler ran, on a worker for any handler that may wait: opening may touch
// the disk. A file that cannot be served turns the answer into a plain 500, as nothing has
// been sent yet.
Conn::OpenFile Conn::openFile(Response& res) {
  OpenFile out;
  if (!res.file) return out;
  const FileBody& f = *res.file;
  int fd = -1;
  struct stat st {};
  const bool nameOk = f.path.find('\0') == std::string::npos;
  if (f.opened) fd = ::fcntl(f.opened->fd(), F_DUPFD_CLOEXEC, 0);
  else if (nameOk) fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      f.offset > static_cast<std::uint64_t>(st.st_size) ||
      f.length > static_cast<std::uint64_t>(st.st_size) - f.offset) {
    if (fd >= 0) ::close(fd);
    PlainError(res, 500, "internal server error");
    return out;
  }
  out.fd = fd;
  out.offset = static_cast<off_t>(f.offset);
  out.length = f.length;
  return out;
}

// Nothing when the handler threw: that is reported, and the connection is to be closed.
std::optional<Conn::Answer> Conn::run(Host& host, Request& req, bool keepAlive) {
  Answer a;
  try {
    host.handler(req, a.res);
  } catch (const std::exception& e) {
    if (host.opts.on_handler_error) host.opts.on_handler_error(req.remote_addr, e.what());
    return std::nullopt;
  } catch (...) {
    if (host.opts.on_handler_error) host.opts.on_handler_error(req.remote_addr, "unknown exception");
    return std::nullopt;
  }
  a.close = !keepAlive || a.res.close || req.BodyLimitHit() ||
            wire::HeaderHasToken(a.res.headers.Get("Connection"), "close");
  a.file = openFile(a.res);
  return a;
}

}  // namespace kivaro::http::detail
