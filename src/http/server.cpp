#include "http/server.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/timefmt.hpp"
#include "http/parse.hpp"

namespace kivaro::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Parser = bhttp::request_parser<bhttp::string_body>;
using Message = bhttp::request<bhttp::string_body>;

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

std::string formatAddr(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// The checks the server makes on a parsed head beyond the parser's own, and the conversion to
// what handlers see. Shared by the connection loop and ParseRequestHead.
Result<Request> requestFromHead(const Message& msg, bool chunked, std::size_t maxFields) {
  std::size_t fields = 0;
  bool transferEncoding = false;
  for (const auto& f : msg) {
    ++fields;
    if (f.name() == bhttp::field::transfer_encoding) transferEncoding = true;
  }
  if (fields > maxFields) return Unexpected(ErrHeaderTooLarge);
  // A transfer coding other than a final "chunked" leaves the body's end unknown; reading on
  // would treat body bytes as the next request.
  if (transferEncoding && !chunked) return Unexpected(ErrBadRequest);
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto target = ParseTarget(req.target);
  if (!target) return std::unexpected(target.error());
  req.path = std::move(target->path);
  req.raw_query = std::move(target->raw_query);
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  return req;
}

void configureParser(Parser& p, std::size_t maxHeader, std::optional<std::size_t> maxBody) {
  p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(maxHeader, UINT32_MAX)));
  if (maxBody) p.body_limit(*maxBody);
  else p.body_limit(boost::none);
}

bool headerHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (beast::iequals(part, token)) return true;
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
  }
  return false;
}

// Header values may not break the answer's framing.
std::string safeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

bool bodyless(const Response& res) { return res.status < 200 || res.status == 204 || res.status == 304; }

// The status line and header fields of an answer, through the empty line. `length` is the body's
// (the file slice's, for a file); `date` stands in when the handler set no "Date".
std::string formatHead(const Response& res, std::uint64_t length, bool hasFile, bool isHead, bool http10,
                       bool close, std::string_view date) {
  std::string declared;
  if (isHead && !hasFile && res.body.empty()) declared = std::string(res.headers.Get("Content-Length"));
  std::string head;
  head.reserve(512);
  head += "HTTP/1.1 ";
  head += std::to_string(res.status);
  head += ' ';
  head += StatusText(res.status);
  head += "\r\n";
  bool hasDate = false;
  for (const auto& [name, value] : res.headers.All()) {
    if (name.empty() || !std::ranges::all_of(name, IsTokenChar)) continue;
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection"))
      continue;
    if (beast::iequals(name, "Date")) hasDate = true;
    head += name;
    head += ": ";
    head += safeValue(value);
    head += "\r\n";
  }
  if (!hasDate) {
    head += "Date: ";
    head += date;
    head += "\r\n";
  }
  if (!bodyless(res)) {
    const bool declaredOk = !declared.empty() && std::ranges::all_of(declared, [](char c) { return c >= '0' && c <= '9'; });
    head += "Content-Length: " + (declaredOk ? declared : std::to_string(length)) + "\r\n";
  }
  if (close) head += "Connection: close\r\n";
  else if (http10) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

Result<Request> ParseRequestHead(std::string_view bytes, HeadLimits limits) {
  Parser p;
  configureParser(p, limits.max_header_bytes, std::nullopt);
  p.eager(false);
  beast::error_code ec;
  std::size_t used = 0;
  while (!p.is_header_done()) {
    auto n = p.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == bhttp::error::need_more) {
      if (n == 0 || used >= bytes.size()) return Wrap(Error(ErrBadRequest), "incomplete");
      continue;
    }
    if (ec == bhttp::error::header_limit) return Unexpected(ErrHeaderTooLarge);
    if (ec) return Unexpected(ErrBadRequest);
  }
  return requestFromHead(p.get(), p.chunked(), limits.max_fields);
}

// One event loop, run by one thread: the connections it owns need no locking among themselves.
struct Loop {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  // The "Date" value, formatted once a second rather than once an answer.
  const std::string& date() {
    const auto now = std::chrono::floor<std::chrono::seconds>(timefmt::Now());
    if (now != dateSecond) {
      dateSecond = now;
      dateText = timefmt::IMFFixdate(now);
    }
    return dateText;
  }
  timefmt::Time dateSecond{};
  std::string dateText;
};

std::vector<std::unique_ptr<Loop>> makeLoops(std::size_t n) {
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<Loop>> loops;
  for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
  return loops;
}

struct Server::Impl {
  Handler handler;
  ServerOptions opts;
  // Connections are spread over the loops in turn; the listener lives on the first.
  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t nextLoop = 0;  // used by the listener's loop only
  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  asio::thread_pool workers;

  mutable std::mutex mu;
  // Two conditions, so that the thread parked in Serve is not woken by every request's end.
  std::condition_variable cv;        // Shutdown: the listener closed, or no request active
  std::condition_variable serveCv;   // Serve: the listener closed
  bool listening = false, serving = false, shuttingDown = false, listenerClosed = false;
  unsigned short port = 0;
  // Requests in progress. Counted without the lock, which only a shutdown waiting for the count
  // to reach zero needs.
  std::atomic<std::size_t> active{0};
  std::atomic<bool> drainWanted{false};
  struct Conn;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;

  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)),
        opts(std::move(o)),
        loops(makeLoops(opts.io_threads)),
        acceptor(loops.front()->ioc),
        acceptRetry(loops.front()->ioc),
        workers(std::max<std::size_t>(1, opts.worker_threads)) {}

  asio::io_context& listenerLoop() { return loops.front()->ioc; }

  void accept();
  void closeListener();
};

// One client connection. Everything but a waiting handler runs on the connection's loop; such a
// handler runs on the worker pool and hands its answer back to the loop.
struct Server::Impl::Conn : std::enable_shared_from_this<Conn> {
  enum class State { Waiting, Reading, Handling, Writing, Lingering, Closed };

  Impl& srv;
  Loop& loop;
  tcp::socket sock;  // its executor is `loop`
  asio::steady_timer timer;
  beast::flat_buffer buf;
  std::optional<Parser> parser;
  std::string remote;
  State state = State::Waiting;
  bool counted = false;       // in srv.active
  bool firstRequest = true;
  bool closeAfter = false;    // end the connection after the answer being written
  std::atomic<bool> shutdownSeen{false};  // also read by a worker answering directly
  bool watching = false;      // a read outside of any request is outstanding (see watch)
  unsigned timerGen = 0;      // a fired timer acts only if it is still the latest one armed
  bool timerArmed = false;
  std::shared_ptr<std::atomic<bool>> cancelled;

  // While a worker runs the handler: whether it has answered straight to the socket, and whether
  // the watch has ended meanwhile (or none was out). Whichever side comes second moves the
  // connection on, on the loop (answeredDirectly).
  static constexpr unsigned kAnswered = 1, kWatchDone = 2;
  std::atomic<unsigned> handoff{0};
  beast::error_code watchError;  // how that watch ended

  // The answer being written.
  std::string head, body;
  int fileFd = -1;
  off_t fileOffset = 0;
  std::uint64_t fileLeft = 0;

  Conn(Impl& s, Loop& l, tcp::socket&& socket, std::string peer)
      : srv(s), loop(l), sock(std::move(socket)), timer(sock.get_executor()), buf(s.opts.max_header_bytes + 4096),
        remote(std::move(peer)) {}

  ~Conn() {
    if (fileFd >= 0) ::close(fileFd);
  }

  void markActive() {
    if (counted) return;
    counted = true;
    srv.active.fetch_add(1);
  }

  void markIdle() {
    if (!counted) return;
    counted = false;
    // Either this sees the shutdown's flag, or the shutdown sees the count already at zero.
    if (srv.active.fetch_sub(1) == 1 && srv.drainWanted.load()) {
      std::lock_guard lk(srv.mu);
      srv.cv.notify_all();
    }
  }

  void armTimer(std::chrono::steady_clock::duration d) {
    const unsigned gen = ++timerGen;
    timerArmed = true;
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->timerGen) return;
      self->timerArmed = false;
      self->onTimer();
    });
  }

  void disarmTimer() {
    if (!timerArmed) return;
    timerArmed = false;
    ++timerGen;
    timer.cancel();
  }

  void onTimer() {
    // Either the header took too long, or the lingering close is over.
    if (state == State::Waiting || state == State::Reading || state == State::Lingering) close();
  }

  void start() {
    if (state == State::Closed) return;
    // The first request's header is due within the limit of the accept itself.
    armTimer(srv.opts.header_timeout);
    waitForRequest();
  }

  void waitForRequest() {
    state = State::Waiting;
    markIdle();
    if (shutdownSeen) return close();
    parser.reset();
    if (buf.size() > 0) return beginRead();
    // Still out from the last request, the watch goes on as the wait for the next one.
    if (watching) return;
    // Idle: a small buffer, no parser, no timer for a kept-alive connection.
    if (buf.capacity() > kIdleBuffer) buf.shrink_to_fit();
    watch();
  }

  // The one read outstanding between requests: the wait for the next request, and while a handler
  // runs, the watch for the client hanging up. Started only with nothing buffered, and no other
  // read of the buffer starts before it ends. What it reads is kept for the next request in any
  // state; it is never cancelled, so it outlives the answer and becomes the next wait.
  void watch() {
    watching = true;
    sock.async_read_some(buf.prepare(kIdleBuffer / 2), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->watching = false;
      self->buf.commit(n);
      self->onWatch(ec);
    });
  }

  void onWatch(beast::error_code ec) {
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

  void beginRead() {
    state = State::Reading;
    markActive();
    parser.emplace();
    configureParser(*parser, srv.opts.max_header_bytes, srv.opts.max_body_bytes);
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

  static bool isProtocolError(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  }

  void onHeader(beast::error_code ec) {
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
      const auto& msg = parser->get();
      if (msg.version() >= 11 && beast::iequals(msg[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        return asio::async_write(sock, asio::buffer(kContinue.data(), kContinue.size()),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                   if (ec) return self->close();
                                   self->readBody();
                                 });
      }
      return readBody();
    }
    dispatch(overflow);
  }

  void readBody() {
    bhttp::async_read(sock, buf, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->state != State::Reading) return;
      if (ec == bhttp::error::body_limit) return self->dispatch(true);
      if (ec && isProtocolError(ec)) return self->rejectRequest(400, "bad request");
      if (ec) return self->close();
      self->dispatch(false);
    });
  }

  void rejectRequest(int status, std::string_view message) {
    Response res;
    PlainError(res, status, message);
    closeAfter = true;
    writeResponse(std::move(res), false, false);
  }

  void dispatch(bool overflow) {
    auto& msg = parser->get();
    auto built = requestFromHead(msg, parser->chunked(), srv.opts.max_header_fields);
    if (!built) {
      if (built.error().is(ErrHeaderTooLarge)) return rejectRequest(431, "request header fields too large");
      return rejectRequest(400, "bad request");
    }
    built->remote_addr = remote;
    built->SetBody(std::move(msg.body()), overflow);
    const bool keepAlive = msg.keep_alive() && !overflow;
    const bool http10 = msg.version() < 11;
    const bool isHead = built->method == "HEAD";
    parser.reset();
    state = State::Handling;

    if (srv.opts.quick && srv.opts.quick(*built)) {
      auto answer = run(srv, *built, keepAlive);
      if (!answer) return close();
      return deliver(std::move(*answer), isHead, http10);
    }

    auto req = std::make_shared<Request>(std::move(*built));
    cancelled = std::make_shared<std::atomic<bool>>(false);
    req->ctx.cancelled = cancelled;
    // While the handler runs, notice the client hanging up, so the handler may give up early.
    // With the next request already here the client is still on.
    if (buf.size() == 0 && !watching) watch();
    watchError = {};
    handoff.store(watching ? 0 : kWatchDone);
    asio::post(srv.workers, [self = shared_from_this(), req, keepAlive, http10, isHead] {
      auto answer = run(self->srv, *req, keepAlive);
      if (!answer) return asio::post(self->sock.get_executor(), [self] { self->close(); });
      std::string rest;
      switch (self->answerDirectly(*answer, isHead, http10, rest)) {
        case Direct::Sent:
          self->markIdle();
          if (self->handoff.fetch_or(kAnswered) & kWatchDone)
            asio::post(self->sock.get_executor(), [self] { self->answeredDirectly(); });
          else if (self->shutdownSeen.load())  // it may have looked before the answer was out
            asio::post(self->sock.get_executor(), [self] { self->onShutdown(); });
          return;
        case Direct::Partial:
          return asio::post(self->sock.get_executor(), [self, rest = std::move(rest)]() mutable {
            if (self->state == State::Handling) self->writeRest(std::move(rest));
          });
        case Direct::Declined:
          break;
      }
      asio::post(self->sock.get_executor(),
                 [self, a = std::make_shared<Answer>(std::move(*answer)), http10, isHead] {
                   if (self->state != State::Handling) return;
                   self->deliver(std::move(*a), isHead, http10);
                 });
    });
  }

  struct OpenFile {
    int fd = -1;
    off_t offset = 0;
    std::uint64_t length = 0;
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile(OpenFile&& o) noexcept : fd(std::exchange(o.fd, -1)), offset(o.offset), length(o.length) {}
    OpenFile& operator=(OpenFile&& o) noexcept {
      std::swap(fd, o.fd);
      offset = o.offset;
      length = o.length;
      return *this;
    }
    ~OpenFile() {
      if (fd >= 0) ::close(fd);
    }
  };

  // Runs where the handler ran, on a worker for any handler that may wait: opening may touch
  // the disk. A file that cannot be served turns the answer into a plain 500, as nothing has
  // been sent yet.
  static OpenFile openFile(Response& res) {
    OpenFile out;
    if (!res.file) return out;
    const FileBody& f = *res.file;
    int fd = -1;
    struct stat st {};
    const bool nameOk = f.path.find('\0') == std::string::npos;
    if (nameOk) fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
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

  // A handler's answer, made ready for the connection on the thread that ran the handler.
  struct Answer {
    Response res;
    OpenFile file;
    bool close = false;
  };

  // Nothing when the handler threw: that is reported, and the connection is to be closed.
  static std::optional<Answer> run(Impl& srv, Request& req, bool keepAlive) {
    Answer a;
    try {
      srv.handler(req, a.res);
    } catch (const std::exception& e) {
      if (srv.opts.on_handler_error) srv.opts.on_handler_error(req.remote_addr, e.what());
      return std::nullopt;
    } catch (...) {
      if (srv.opts.on_handler_error) srv.opts.on_handler_error(req.remote_addr, "unknown exception");
      return std::nullopt;
    }
    a.close = !keepAlive || a.res.close || req.BodyLimitHit() ||
              headerHasToken(a.res.headers.Get("Connection"), "close");
    a.file = openFile(a.res);
    return a;
  }

  void deliver(Answer a, bool isHead, bool http10) {
    closeAfter = closeAfter || a.close;
    fileFd = std::exchange(a.file.fd, -1);
    fileOffset = a.file.offset;
    fileLeft = a.file.length;
    writeResponse(std::move(a.res), isHead, http10);
  }

  enum class Direct { Sent, Partial, Declined };

  // On the worker: sends an answer held in memory straight to the socket, sparing the loop a
  // wake-up. Declined, with nothing sent, when the answer needs the loop: a file to stream, the
  // connection to end. Partial when the socket took only some of it: `rest` is left for the loop.
  // The loop leaves the socket open while a handler runs, so the descriptor is still this one.
  Direct answerDirectly(Answer& a, bool isHead, bool http10, std::string& rest) {
    Response& res = a.res;
    if (a.close || closeAfter || shutdownSeen.load() || a.file.fd >= 0 || res.file ||
        res.status < 100 || res.status > 999)
      return Direct::Declined;
    const std::string lines = formatHead(res, res.body.size(), false, isHead, http10, false,
                                         timefmt::IMFFixdate(timefmt::Now()));
    const bool withBody = !isHead && !bodyless(res);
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
    if (static_cast<std::size_t>(n) == total) return Direct::Sent;
    rest = lines + (withBody ? res.body : std::string());
    rest.erase(0, static_cast<std::size_t>(n));
    return Direct::Partial;
  }

  // On the loop, once a worker has answered directly and the watch has ended.
  void answeredDirectly() {
    if (state != State::Handling) return;  // closed by a shutdown meanwhile
    handoff.store(0);
    cancelled.reset();
    firstRequest = false;
    if (watchError) return close();
    waitForRequest();
  }

  void writeRest(std::string rest) {
    state = State::Writing;
    markActive();
    head = std::move(rest);
    body.clear();
    asio::async_write(sock, asio::buffer(head), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->sendFile();
    });
  }

  void writeResponse(Response res, bool isHead, bool http10) {
    state = State::Writing;
    markActive();
    if (shutdownSeen) closeAfter = true;
    if (res.status < 100 || res.status > 999) {
      PlainError(res, 500, "internal server error");
      dropFile();
    }
    const bool hasFile = res.file.has_value() && fileFd >= 0;
    const std::uint64_t length = hasFile ? res.file->length : res.body.size();
    head = formatHead(res, length, hasFile, isHead, http10, closeAfter, loop.date());

    if (isHead || bodyless(res)) {
      body.clear();
      dropFile();
    } else {
      body = std::move(res.body);
      if (!hasFile) dropFile();
    }
    if (hasFile && (isHead || bodyless(res))) fileLeft = 0;

    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
    if (hasFile) bufs[1] = asio::const_buffer();
    asio::async_write(sock, bufs, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->sendFile();
    });
  }

  void dropFile() {
    if (fileFd >= 0) ::close(fileFd);
    fileFd = -1;
    fileLeft = 0;
  }

  // Streams the file straight from the page cache to the socket; nothing of it is buffered here.
  void sendFile() {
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

  void afterResponse() {
    head.clear();
    head.shrink_to_fit();
    body.clear();
    body.shrink_to_fit();
    cancelled.reset();
    firstRequest = false;
    if (closeAfter || shutdownSeen) return linger();
    waitForRequest();
  }

  void linger() {
    state = State::Lingering;
    markIdle();
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    armTimer(kLingerTime);
    // An outstanding watch drains first; its end continues the draining.
    if (!watching) drain();
  }

  void drain() {
    buf.consume(buf.size());
    sock.async_read_some(buf.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->state != State::Lingering) return;
      if (ec) return self->close();
      self->drain();
    });
  }

  void onShutdown() {
    shutdownSeen = true;
    // A client that has only just connected is about to send its first request: that one is
    // answered (with "Connection: close") and waited for, unless the header timer armed at the
    // accept ends it first.
    if (state == State::Waiting && firstRequest) return markActive();
    // Answered straight from a worker, a connection is idle before the loop has moved it on.
    if (state == State::Waiting || (state == State::Handling && (handoff.load() & kAnswered))) close();
    // Otherwise the answer in progress goes out with "Connection: close".
  }

  void close() {
    if (state == State::Closed) return;
    state = State::Closed;
    disarmTimer();
    dropFile();
    beast::error_code ec;
    sock.close(ec);
    parser.reset();
    markIdle();
    std::lock_guard lk(srv.mu);
    srv.conns.erase(this);
  }
};

void Server::Impl::accept() {
  Loop& target = *loops[nextLoop++ % loops.size()];
  acceptor.async_accept(target.ioc, [this, &target](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Running out of descriptors and the like passes; try again shortly rather than spin.
      acceptRetry.expires_after(std::chrono::milliseconds(50));
      acceptRetry.async_wait([this](beast::error_code e) {
        if (!e && acceptor.is_open()) accept();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto peer = socket.remote_endpoint(ignored);
    auto conn = std::make_shared<Conn>(*this, target, std::move(socket), formatAddr(peer));
    {
      std::lock_guard lk(mu);
      if (shuttingDown) return;  // the socket closes with conn
      conns.emplace(conn.get(), conn);
    }
    asio::dispatch(conn->sock.get_executor(), [conn] { conn->start(); });
    accept();
  });
}

void Server::Impl::closeListener() {
  beast::error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  std::lock_guard lk(mu);
  listenerClosed = true;
  cv.notify_all();
  serveCv.notify_all();
}

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(handler), std::move(opts))) {}

Server::~Server() {
  bool serving;
  {
    std::lock_guard lk(impl_->mu);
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
  impl_->workers.join();
  {
    std::lock_guard lk(impl_->mu);
    impl_->listenerClosed = true;
    impl_->cv.notify_all();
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
    std::lock_guard lk(impl_->mu);
    impl_->port = acc.local_endpoint().port();
    impl_->listening = true;
    return {};
  }
  acc.close();
  return fail(ec);
}

unsigned short Server::Port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

std::size_t Server::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

Status Server::Serve() {
  {
    std::lock_guard lk(impl_->mu);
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
  std::unique_lock lk(impl_->mu);
  impl_->serveCv.wait(lk, [&] { return impl_->listenerClosed; });
  return {};
}

Status Server::Shutdown(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<std::shared_ptr<Impl::Conn>> open;
  bool serving;
  {
    std::lock_guard lk(impl_->mu);
    impl_->shuttingDown = true;
    serving = impl_->serving;
    for (auto& [_, weak] : impl_->conns)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  if (!serving) {
    impl_->closeListener();
    return {};
  }
  asio::post(impl_->listenerLoop(), [impl = impl_.get()] { impl->closeListener(); });
  for (auto& c : open) asio::post(c->sock.get_executor(), [c] { c->onShutdown(); });
  open.clear();
  impl_->drainWanted.store(true);
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_until(lk, deadline, [&] { return impl_->listenerClosed && impl_->active.load() == 0; }))
    return Unexpected(ErrShutdownDeadline);
  return {};
}

}  // namespace kivaro::http
