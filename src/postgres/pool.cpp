#include "postgres/pool.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "common/conn_pool.hpp"
#include "postgres/dsn.hpp"

namespace kivaro::postgres {
namespace {

using Clock = std::chrono::steady_clock;
// How often a wait looks at the caller's cancellation flag.
constexpr auto kSlice = std::chrono::milliseconds(50);
// After a cancel request, how long the statement's answer is awaited before the connection is
// given up instead of being put back half-read.
constexpr auto kCancelGrace = std::chrono::seconds(5);
// The service runs a few dozen distinct statements; anything past this runs unprepared.
constexpr std::size_t kMaxCachedStatements = 256;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

std::string trimmed(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

Error contextError(const Context& ctx) {
  if (ctx.cancelled && ctx.cancelled->load(std::memory_order_relaxed)) return Error(ErrCanceled);
  return Error(ErrDeadlineExceeded);
}

Error connectionError(PGconn* pg) {
  std::string m = trimmed(PQerrorMessage(pg));
  return Error::Fail(m.empty() ? "connection lost" : m);
}

Error resultError(PGconn* pg, const PGresult* r) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (!primary) {  // raised by libpq itself (connection lost and the like): no SQLSTATE
    std::string m = trimmed(PQresultErrorMessage(r));
    return m.empty() ? connectionError(pg) : Error::Fail(m);
  }
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity) severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string text = std::string(severity ? severity : "ERROR") + ": " + primary;
  if (code) text += std::string(" (SQLSTATE ") + code + ")";
  return Error::Fail(std::move(text), code ? code : "");
}

enum class Wait { Ready, ContextDone, TimedOut, Failed };

// Waits for the socket, in short slices so that a raised cancellation flag is seen promptly.
// A null ctx waits only for `limit`.
Wait waitSocket(int fd, bool forRead, bool forWrite, const Context* ctx,
                std::optional<Clock::time_point> limit) {
  while (true) {
    if (ctx && ctx->Done()) return Wait::ContextDone;
    const auto now = Clock::now();
    if (limit && now >= *limit) return Wait::TimedOut;
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kSlice);
    auto bound = [&](Clock::time_point t) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - now);
      slice = std::min(slice, std::max(left, std::chrono::milliseconds(0)));
    };
    if (ctx && ctx->deadline) bound(*ctx->deadline);
    if (limit) bound(*limit);
    pollfd p{fd, static_cast<short>((forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0)), 0};
    const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n > 0) return Wait::Ready;
    if (n < 0 && errno != EINTR) return Wait::Failed;
  }
}

void discardNotice(void*, const char*) {}

struct Conn {
  PGconn* pg = nullptr;
  Clock::time_point born = Clock::now();
  // Prepared statements live and die with this connection, so a reconnect starts empty.
  std::unordered_map<std::string, std::string> statements;
  std::uint64_t nextStatement = 0;
  bool broken = false;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (pg) PQfinish(pg);
  }
};

Result<std::unique_ptr<Conn>> dial(const ConnParams& params, const Context& ctx) {
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params.options) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  auto c = std::make_unique<Conn>();
  c->pg = PQconnectStartParams(keys.data(), values.data(), 0);
  if (!c->pg) return Fail("out of memory");
  if (PQstatus(c->pg) == CONNECTION_BAD) return std::unexpected(connectionError(c->pg));
  // The non-blocking handshake does not apply connect_timeout by itself.
  std::optional<Clock::time_point> limit;
  const std::string timeout = params.Get("connect_timeout");
  int secs = 0;
  std::from_chars(timeout.data(), timeout.data() + timeout.size(), secs);
  if (secs > 0) limit = Clock::now() + std::chrono::seconds(std::max(secs, 2));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return std::unexpected(connectionError(c->pg));
    switch (waitSocket(PQsocket(c->pg), st == PGRES_POLLING_READING,
                       st == PGRES_POLLING_WRITING, &ctx, limit)) {
      case Wait::ContextDone: return std::unexpected(contextError(ctx));
      case Wait::TimedOut: return Fail("timeout expired");
      case Wait::Failed: return Fail(std::string("poll: ") + std::strerror(errno));
      case Wait::Ready: break;
    }
    st = PQconnectPoll(c->pg);
  }
  PQsetNoticeProcessor(c->pg, discardNotice, nullptr);
  if (PQsetnonblocking(c->pg, 1) != 0) return std::unexpected(connectionError(c->pg));
  c->born = Clock::now();
  return c;
}

// An idle connection whose server went away (restart, idle timeout) has its end-of-stream waiting
// in the socket: read it now, before a statement is trusted to it.
bool stillUsable(Conn& c) {
  if (PQstatus(c.pg) != CONNECTION_OK) return false;
  for (int i = 0; i < 4; ++i) {
    pollfd p{PQsocket(c.pg), POLLIN, 0};
    const int n = ::poll(&p, 1, 0);
    if (n == 0) return true;
    if (n < 0 || (p.revents & (POLLERR | POLLNVAL))) return false;
    if (!PQconsumeInput(c.pg) || PQstatus(c.pg) != CONNECTION_OK) return false;
  }
  return false;  // still readable with no query running: the stream is not what we expect
}

// Pushes out everything queued for the server.
Status flush(Conn& c, const Context& ctx) {
  PGconn* pg = c.pg;
  while (true) {
    const int f = PQflush(pg);
    if (f == 0) return {};
    if (f < 0) {
      c.broken = true;
      return std::unexpected(connectionError(pg));
    }
    const Wait w = waitSocket(PQsocket(pg), true, true, &ctx, std::nullopt);
    if (w != Wait::Ready) {  // half a message may be on the wire: the connection is unusable
      c.broken = true;
      return w == Wait::ContextDone ? std::unexpected(contextError(ctx))
                                    : Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (!PQconsumeInput(pg)) {
      c.broken = true;
      return std::unexpected(connectionError(pg));
    }
  }
}

// Reads the results of what was sent, one statement at a time. When ctx ends the statement
// running is cancelled on the server, and the answers are still read to the end (within a grace
// period) so that the connection can be reused.
class Reader {
 public:
  Reader(Conn& c, const Context& ctx) : c_(c), ctx_(ctx) {}
  // Also hands every successful result to `each`, for a text of several statements whose
  // answers are all wanted.
  Reader(Conn& c, const Context& ctx, std::function<void(const PGresult*)> each)
      : c_(c), ctx_(ctx), each_(std::move(each)) {}

  // Every result up to the end of the next statement: the first error wins, else the last
  // result. A statement skipped in a pipeline after an earlier failure answers ErrBatchAborted;
  // a pipeline's sync point answers its own (successful) result.
  Result<ResultPtr> next() {
    PGconn* pg = c_.pg;
    ResultPtr last;
    std::optional<Error> firstError;
    while (true) {
      while (PQisBusy(pg)) {
        const Wait w = waitSocket(PQsocket(pg), true, false, cancelSent_ ? nullptr : &ctx_, grace_);
        if (w == Wait::ContextDone) {
          if (PGcancel* cancel = PQgetCancel(pg)) {
            char buf[256];
            PQcancel(cancel, buf, sizeof buf);
            PQfreeCancel(cancel);
          }
          cancelSent_ = true;
          grace_ = Clock::now() + kCancelGrace;
          continue;
        }
        if (w == Wait::TimedOut) {
          c_.broken = true;
          return std::unexpected(contextError(ctx_));
        }
        if (w == Wait::Failed) {
          c_.broken = true;
          return Fail(std::string("poll: ") + std::strerror(errno));
        }
        if (!PQconsumeInput(pg)) {
          c_.broken = true;
          return std::unexpected(connectionError(pg));
        }
      }
      ResultPtr r(PQgetResult(pg));
      if (!r) break;
      switch (PQresultStatus(r.get())) {
        case PGRES_FATAL_ERROR:
        case PGRES_BAD_RESPONSE:
          if (!firstError) firstError = resultError(pg, r.get());
          break;
        case PGRES_PIPELINE_ABORTED:
          if (!firstError) firstError = Error(ErrBatchAborted);
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          c_.broken = true;
          return Fail("COPY is not supported");
        case PGRES_PIPELINE_SYNC:
          // Ends the pipeline's answers; no empty result follows it.
          return r;
        default:
          if (each_) each_(r.get());
          last = std::move(r);
      }
    }
    if (PQstatus(pg) != CONNECTION_OK) c_.broken = true;
    if (cancelSent_) {
      // If the statement still finished successfully that success is reported: the work was done.
      if (!firstError && last) return last;
      return std::unexpected(contextError(ctx_));
    }
    if (firstError) return std::unexpected(*firstError);
    if (!last) return Fail("no result");
    return last;
  }

 private:
  Conn& c_;
  const Context& ctx_;
  std::function<void(const PGresult*)> each_;
  bool cancelSent_ = false;
  std::optional<Clock::time_point> grace_;
};

// Flushes what was sent, then reads every result of it.
Result<ResultPtr> collect(Conn& c, const Context& ctx) {
  if (auto ok = flush(c, ctx); !ok) return Up(ok);
  return Reader(c, ctx).next();
}

// A statement's parameters as libpq takes them, pointing into the Params.
struct Bound {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  int count() const { return static_cast<int>(values.size()); }
};

Result<Bound> bind(const std::vector<Param>& params) {
  Bound b;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& v = params[i].value();
    // Text travels NUL-terminated: a NUL inside would silently cut the value short.
    if (v && !params[i].binary() && v->find('\0') != std::string::npos)
      return Fail("parameter $" + std::to_string(i + 1) + " contains a NUL byte");
    b.values.push_back(v ? v->c_str() : nullptr);
    b.lengths.push_back(v ? static_cast<int>(v->size()) : 0);
    b.formats.push_back(params[i].binary() ? 1 : 0);
  }
  return b;
}

// The name `sql` is prepared under on c, preparing it first when the cache has room; nullptr
// when it runs unprepared. Sets `retryable` as runStatement does.
Result<const std::string*> prepared(Conn& c, std::string_view sql, int nParams, const Context& ctx,
                                    bool& retryable) {
  const std::string text(sql);
  auto cached = c.statements.find(text);
  if (cached != c.statements.end()) return &cached->second;
  if (c.statements.size() >= kMaxCachedStatements) return nullptr;
  std::string name = "kivaro_s" + std::to_string(++c.nextStatement);
  if (!PQsendPrepare(c.pg, name.c_str(), text.c_str(), nParams, nullptr)) {
    c.broken = true;
    retryable = true;
    return std::unexpected(connectionError(c.pg));
  }
  auto done = collect(c, ctx);
  if (!done) {
    retryable = c.broken && !ctx.Done();
    return Up(done);
  }
  return &c.statements.emplace(text, std::move(name)).first->second;
}

bool send(Conn& c, std::string_view sql, const std::string* name, const Bound& b) {
  if (name)
    return PQsendQueryPrepared(c.pg, name->c_str(), b.count(), b.values.data(), b.lengths.data(),
                               b.formats.data(), 0);
  return PQsendQueryParams(c.pg, std::string(sql).c_str(), b.count(), nullptr, b.values.data(),
                           b.lengths.data(), b.formats.data(), 0);
}

// A cached statement the server no longer knows, or whose plan a schema change invalidated:
// dropped from the cache, so that a fresh attempt prepares it again.
bool forgetIfStale(Conn& c, std::string_view sql, const Error& e) {
  if (c.broken || !(e.has_code("26000") || (e.has_code("0A000") &&
                                            e.message().find("cached plan") != std::string::npos)))
    return false;
  return c.statements.erase(std::string(sql)) > 0;
}

// Runs one statement on c. `retryable` is set when the statement certainly did not run and a
// fresh attempt may succeed: nothing could be sent, the prepare step lost the connection, or a
// cached statement went stale under a schema change.
Result<ResultPtr> runStatement(Conn& c, std::string_view sql, const std::vector<Param>& params,
                               const Context& ctx, bool& retryable) {
  retryable = false;
  auto b = bind(params);
  if (!b) return Up(b);
  auto name = prepared(c, sql, b->count(), ctx, retryable);
  if (!name) return Up(name);
  if (!send(c, sql, *name, *b)) {
    c.broken = true;
    retryable = true;
    return std::unexpected(connectionError(c.pg));
  }
  auto r = collect(c, ctx);
  if (!r && *name && forgetIfStale(c, sql, r.error())) retryable = !ctx.Done();
  return r;
}

// Runs the statements on c in pipeline mode: all sent at once, closed by one sync, so they take
// one round trip and run as one implicit transaction. On success the answers are in order;
// after a failure the later statements answer ErrBatchAborted. An error of the whole batch
// (before anything could run, or the connection lost) is returned as such.
Result<std::vector<Result<ResultPtr>>> runBatch(Conn& c, const std::vector<Statement>& stmts,
                                                const Context& ctx, bool& retryable) {
  retryable = false;
  std::vector<Bound> bound;
  std::vector<const std::string*> names;
  for (const auto& st : stmts) {
    auto b = bind(st.params);
    if (!b) return Up(b);
    // Prepared one by one beforehand: a pipeline cannot wait for a prepare to succeed.
    auto name = prepared(c, st.sql, b->count(), ctx, retryable);
    if (!name) return Up(name);
    bound.push_back(std::move(*b));
    names.push_back(*name);
  }
  if (!PQenterPipelineMode(c.pg)) {
    c.broken = true;
    return std::unexpected(connectionError(c.pg));
  }
  for (std::size_t i = 0; i < stmts.size(); ++i) {
    if (!send(c, stmts[i].sql, names[i], bound[i])) {
      // Nothing was committed: without its sync the transaction dies with the connection.
      c.broken = true;
      retryable = true;
      return std::unexpected(connectionError(c.pg));
    }
  }
  if (!PQpipelineSync(c.pg)) {
    c.broken = true;
    retryable = true;
    return std::unexpected(connectionError(c.pg));
  }
  if (auto ok = flush(c, ctx); !ok) return Up(ok);
  Reader reader(c, ctx);
  std::vector<Result<ResultPtr>> out;
  bool stale = false;
  for (std::size_t i = 0; i < stmts.size(); ++i) {
    out.push_back(reader.next());
    if (c.broken) return out.back() ? Fail("connection lost") : Up(out.back());
    if (!out.back() && names[i] && forgetIfStale(c, stmts[i].sql, out.back().error())) stale = true;
  }
  auto sync = reader.next();
  if (c.broken || !sync || PQresultStatus(sync->get()) != PGRES_PIPELINE_SYNC || !PQexitPipelineMode(c.pg)) {
    c.broken = true;
    return Fail("pipeline out of step");
  }
  // The failed transaction took effect nowhere, so the whole batch may run again.
  if (stale) retryable = !ctx.Done();
  return out;
}

std::vector<Row> rowsOf(const PGresult* r) {
  const int rows = PQntuples(r), cols = PQnfields(r);
  std::vector<Row> out;
  out.reserve(rows);
  for (int i = 0; i < rows; ++i) {
    std::vector<std::optional<std::string>> values(cols);
    for (int j = 0; j < cols; ++j)
      if (!PQgetisnull(r, i, j)) values[j].emplace(PQgetvalue(r, i, j), PQgetlength(r, i, j));
    out.emplace_back(std::move(values));
  }
  return out;
}

}  // namespace

struct Pool::Impl {
  Impl(ConnParams p, PoolOptions o)
      : params(std::move(p)), opts(o), conns(o.max_conns, Error(ErrPoolClosed)) {}

  ConnParams params;
  PoolOptions opts;
  ConnPool<std::unique_ptr<Conn>> conns;

  bool expired(const Conn& c) const { return Clock::now() - c.born >= opts.max_lifetime; }

  Result<std::unique_ptr<Conn>> acquire(const Context& ctx) {
    return conns.Acquire(
        [this](std::unique_ptr<Conn>& c) { return !expired(*c) && stillUsable(*c); },
        [&] { return dial(params, ctx); },
        [&]() -> std::optional<Error> {
          if (ctx.Done()) return contextError(ctx);
          return std::nullopt;
        });
  }

  void release(std::unique_ptr<Conn> c) {
    // A connection left inside a transaction would hand its state to the next statement.
    const bool keep = !c->broken && PQstatus(c->pg) == CONNECTION_OK &&
                      PQtransactionStatus(c->pg) == PQTRANS_IDLE && !expired(*c);
    conns.Release(std::move(c), keep);
  }

  // Runs `run(conn, retryable)` on a pooled connection, and once more on a fresh one when it
  // reports that the work certainly did not happen and a second attempt may succeed. Nothing is
  // sent for a caller that has already given up.
  template <class Run>
  auto withConn(const Context& ctx, Run run) -> decltype(run(std::declval<Conn&>(), std::declval<bool&>())) {
    if (ctx.Done()) return std::unexpected(contextError(ctx));
    for (int attempt = 0;; ++attempt) {
      auto c = acquire(ctx);
      if (!c) return Up(c);
      bool retryable = false;
      auto r = run(**c, retryable);
      release(std::move(*c));
      if (!retryable || attempt > 0) return r;
    }
  }

  Result<std::vector<Result<ResultPtr>>> execBatch(const std::vector<Statement>& stmts,
                                                   const Context& ctx) {
    return withConn(ctx, [&](Conn& c, bool& retryable) { return runBatch(c, stmts, ctx, retryable); });
  }

  Result<ResultPtr> exec(std::string_view sql, const std::vector<Param>& params,
                         const Context& ctx) {
    return withConn(ctx, [&](Conn& c, bool& retryable) { return runStatement(c, sql, params, ctx, retryable); });
  }
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pool::~Pool() { Close(); }

Result<std::shared_ptr<Pool>> Pool::New(const Context& ctx, std::string_view dsn,
                                        PoolOptions opts) {
  auto params = ParseDSN(dsn);
  if (!params) return Up(params, "parse dsn");
  if (opts.max_conns == 0) return Fail("connect: at least one connection is required");
  if (opts.max_lifetime <= std::chrono::seconds::zero())
    return Fail("connect: connection lifetime must be positive");
  std::shared_ptr<Pool> pool(new Pool(std::make_unique<Impl>(std::move(*params), opts)));
  if (auto ok = pool->Ping(ctx); !ok) {
    pool->Close();
    return Up(ok, "ping");
  }
  return pool;
}

Result<std::vector<Row>> Pool::Query(std::string_view sql, const std::vector<Param>& params,
                                     const Context& ctx) const {
  auto r = impl_->exec(sql, params, ctx);
  if (!r) return Up(r);
  return rowsOf(r->get());
}

std::vector<Result<std::vector<Row>>> Pool::QueryBatch(const std::vector<Statement>& stmts,
                                                       const Context& ctx) const {
  std::vector<Result<std::vector<Row>>> out;
  if (stmts.empty()) return out;
  auto r = impl_->execBatch(stmts, ctx);
  for (std::size_t i = 0; i < stmts.size(); ++i) {
    if (!r) out.push_back(Up(r));
    else if (!(*r)[i]) out.push_back(Up((*r)[i]));
    else out.push_back(rowsOf((*r)[i]->get()));
  }
  return out;
}

Result<std::optional<Row>> Pool::QueryRow(std::string_view sql, const std::vector<Param>& params,
                                          const Context& ctx) const {
  auto rows = Query(sql, params, ctx);
  if (!rows) return Up(rows);
  if (rows->empty()) return std::optional<Row>{};
  return std::optional<Row>(std::move(rows->front()));
}

Result<std::int64_t> Pool::Exec(std::string_view sql, const std::vector<Param>& params,
                                const Context& ctx) const {
  auto r = impl_->exec(sql, params, ctx);
  if (!r) return Up(r);
  const char* tuples = PQcmdTuples(r->get());
  std::int64_t n = 0;
  if (tuples) std::from_chars(tuples, tuples + std::strlen(tuples), n);
  return n;
}

Status Pool::Ping(const Context& ctx) const {
  if (ctx.Done()) return std::unexpected(contextError(ctx));
  auto c = impl_->acquire(ctx);
  if (!c) return Up(c);
  Status result;
  if (!PQsendQuery((*c)->pg, "")) {
    (*c)->broken = true;
    result = std::unexpected(connectionError((*c)->pg));
  } else if (auto r = collect(**c, ctx); !r) {
    result = Up(r);
  }
  impl_->release(std::move(*c));
  return result;
}

Result<std::vector<std::vector<Row>>> Pool::Script(std::string_view sql, const Context& ctx) const {
  if (ctx.Done()) return std::unexpected(contextError(ctx));
  auto c = impl_->acquire(ctx);
  if (!c) return std::unexpected(c.error());
  std::vector<std::vector<Row>> out;
  Result<std::vector<std::vector<Row>>> result;
  if (!PQsendQuery((*c)->pg, std::string(sql).c_str())) {
    (*c)->broken = true;
    result = std::unexpected(connectionError((*c)->pg));
  } else if (auto ok = flush(**c, ctx); !ok) {
    result = std::unexpected(ok.error());
  } else {
    Reader reader(**c, ctx, [&out](const PGresult* r) {
      out.push_back(PQresultStatus(r) == PGRES_TUPLES_OK ? rowsOf(r) : std::vector<Row>{});
    });
    if (auto r = reader.next(); !r) result = std::unexpected(r.error());
    else result = std::move(out);
  }
  impl_->release(std::move(*c));
  return result;
}

void Pool::Close() { impl_->conns.Close(); }

Pool::Stats Pool::Snapshot() const {
  const auto s = impl_->conns.Snapshot();
  return {s.inUse, s.waits};
}

}  // namespace kivaro::postgres
