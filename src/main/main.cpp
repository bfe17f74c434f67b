// The kivaro program: the operator's commands, and the service (`kivaro` or `kivaro serve`):
// load the configuration, connect, check the schema, serve, stop on SIGINT or SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/cli.hpp"
#include "config/config.hpp"
#include "http/server.hpp"
#include "http/router.hpp"
#include "logging/logger.hpp"
#include "metrics/metrics.hpp"
#include "postgres/pool.hpp"
#include "redis/client.hpp"
#include "schema/schema.hpp"
#include "seal/sealer.hpp"
#include "server/metrics_handler.hpp"
#include "site/site.hpp"

namespace kivaro {
namespace {

constexpr std::chrono::seconds kShutdownGrace{10};
constexpr std::chrono::seconds kHeaderTimeout{5};
constexpr std::chrono::seconds kBodyTimeout{30};
// Scrapers are few; the cap only keeps a stray client from holding many descriptors.
constexpr std::size_t kMetricsConnections = 64;

// Descriptors the service holds besides its client connections: standard streams, the signal
// watch, listeners and the like, and three for each event loop (its poller, wake-up and timer),
// the metrics listener's one counted in.
constexpr std::size_t kFixedDescriptors = 32;
constexpr std::size_t kDescriptorsPerLoop = 3;

// Raises the soft limit on open descriptors to the hard one: the 1,024 most systems start a
// process with is far below what thousands of connections take. The limit in force after, or
// nothing when it cannot be read.
std::optional<rlim_t> raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

// What the main task waits for: the first signal, or an error from the server task. The error
// slot holds one, so the server task never blocks on it.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;
  std::optional<Error> serverError;

  void Signal() {
    { std::lock_guard lk(mu); signalled = true; }
    cv.notify_all();
  }
  void ServerFailed(Error e) {
    {
      std::lock_guard lk(mu);
      if (!serverError) serverError = std::move(e);
    }
    cv.notify_all();
  }
};

// SIGINT and SIGTERM are blocked in every thread and read from a signalfd by one watcher, so no
// handler runs at an arbitrary point. The first signal cancels the run context and wakes the
// main task; later ones are read and dropped, so a second signal during the shutdown neither
// cuts it short nor starts another. Destruction removes the watch.
class SignalWatch {
 public:
  explicit SignalWatch(Events& events)
      : events_(events), ctx_{std::nullopt, std::make_shared<std::atomic<bool>>(false)} {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // Before any thread exists, so every thread started later inherits the mask.
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    sigfd_ = signalfd(-1, &set_, SFD_CLOEXEC);
    if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { watch(); });
  }
  ~SignalWatch() {
    if (stop_[1] >= 0) {
      const char b = 0;
      (void)!write(stop_[1], &b, 1);
    }
    thread_.join();
    for (int fd : {sigfd_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Cancelled by the first signal.
  const Context& ctx() const { return ctx_; }

 private:
  void watch() {
    bool first = true;
    while (true) {
      pollfd fds[2] = {{sigfd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      signalfd_siginfo info;
      if (read(sigfd_, &info, sizeof info) != sizeof info) continue;
      if (!first) continue;
      first = false;
      ctx_.cancelled->store(true);
      events_.Signal();
    }
  }

  Events& events_;
  Context ctx_;
  sigset_t set_{}, previous_{};
  int sigfd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

Status run() {
  auto cfg = config::Load();
  if (!cfg) return std::unexpected(cfg.error());
  const logging::Logger log = logging::New(cfg->Env);
  log.Info("starting site",
           {{"env", cfg->Env}, {"addr", cfg->HTTPAddr}, {"content_dir", cfg->ContentDir}});
  for (const auto& w : config::Warnings(*cfg)) log.Warn(w);

  // Past the limit, accepting fails and the cap never comes into play: the operator is told at
  // start, not when the descriptors run out.
  const postgres::PoolOptions poolOpts;
  const redis::ClientOptions redisOpts;
  const std::size_t loops = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = poolOpts.max_conns;  // each may have a file open to serve
  const std::size_t needed = static_cast<std::size_t>(cfg->MaxConnections) + kFixedDescriptors +
                             kDescriptorsPerLoop * (loops + 1) + poolOpts.max_conns +
                             redisOpts.max_conns + workers +
                             (cfg->MetricsAddr.empty() ? 0 : kMetricsConnections);
  const auto limit = raiseDescriptorLimit();
  if (limit && *limit != RLIM_INFINITY && *limit < needed)
    log.Warn("descriptor limit too low for KIVARO_MAX_CONNECTIONS",
             {{"max_connections", cfg->MaxConnections},
              {"descriptor_limit", static_cast<std::int64_t>(*limit)},
              {"descriptors_needed", needed}});

  // Declared in creation order, so they are released in reverse: server, Redis, pool, watch.
  Events events;
  SignalWatch watch(events);
  // Owned here and handed down; counts nothing unless the operator asked for metrics.
  metrics::Registry counted = cfg->MetricsAddr.empty() ? metrics::Registry::Off()
                                                       : metrics::Registry(KIVARO_VERSION);

  auto pg = postgres::Pool::New(watch.ctx(), cfg->PostgresDSN, poolOpts);
  if (!pg) return std::unexpected(pg.error());
  struct PoolCloser {
    postgres::Pool& p;
    ~PoolCloser() { p.Close(); }
  } closePool{**pg};

  // Before anything is served: an old schema would otherwise show up as a failure of the first
  // request that touches a missing column.
  if (auto missing = schema::Missing(watch.ctx(), **pg); !missing) {
    return std::unexpected(missing.error());
  } else if (!missing->empty()) {
    std::string cols;
    for (const auto& m : *missing) cols += (cols.empty() ? "" : ",") + m;
    log.Error("schema lacks columns", {{"missing", cols}});
    return Unexpected(schema::ErrOutOfDate);
  }

  auto rc = redis::Client::New(watch.ctx(), cfg->RedisAddr, cfg->RedisPassword, redisOpts);
  if (!rc) return std::unexpected(rc.error());
  struct ClientCloser {
    redis::Client& c;
    ~ClientCloser() { c.Close(); }
  } closeRedis{**rc};

  // Sealing holds an advisory lock on a session of its own, so it has a connection of its own,
  // and never delays a request waiting for one. Stopped before the pools close.
  std::unique_ptr<seal::Sealer> sealer;
  std::shared_ptr<postgres::Pool> sealPool;
  if (cfg->AuditSealInterval.count() > 0) {
    auto p = postgres::Pool::New(watch.ctx(), cfg->PostgresDSN, {.max_conns = 1});
    if (!p) return Up(p, "audit sealer");
    sealPool = *p;
    sealer = std::make_unique<seal::Sealer>(
        sealPool, log,
        seal::SealerOptions{.interval = cfg->AuditSealInterval,
                            .storage_key = seal::StorageKey(cfg->AtRestKey())});
  }
  struct SealerStopper {
    seal::Sealer* s;
    postgres::Pool* p;
    ~SealerStopper() {
      if (s) s->Stop();
      if (p) p->Close();
    }
  } stopSealer{sealer.get(), sealPool.get()};

  auto site = site::New(*cfg, log, **pg, **rc, &counted);
  if (!site) return std::unexpected(site.error());

  http::ServerOptions opts;
  opts.header_timeout = kHeaderTimeout;
  opts.body_timeout = kBodyTimeout;
  // Nearly every waiting handler needs a database connection: more workers than connections
  // would only queue for one, and the queue costs more than it gives.
  opts.io_threads = loops;  // counted in the descriptors above
  opts.worker_threads = workers;
  // The request is abandoned without an answer and the service stays up; the operator hears of it.
  opts.on_handler_error = [log](std::string_view remote, std::string_view what) {
    log.Error("request abandoned", {{"remote_addr", std::string(remote)}, {"error", std::string(what)}});
  };
  opts.quick = std::move(site->quick);
  opts.max_connections = static_cast<std::size_t>(cfg->MaxConnections);
  opts.on_connection_limit = [log](std::size_t max) {
    log.Warn("connection limit reached; new connections are closed",
             {{"max_connections", max}});
  };
  // Beyond a year is as good as never, and keeps the conversion to milliseconds in range.
  opts.idle_timeout = std::min<std::chrono::seconds>(cfg->IdleTimeout, std::chrono::hours(24 * 365));
  opts.on_descriptors_exhausted = [log](std::string_view error) {
    log.Warn("accepting connections failed: out of descriptors", {{"error", error}});
  };
  auto srv = std::make_unique<http::Server>(std::move(site->handler), opts);
  if (auto ok = srv->Listen(cfg->HTTPAddr); !ok) return ok;

  // A listener of its own, for a private address, so the public proxy never reaches it.
  std::unique_ptr<http::Server> metricsSrv;
  if (counted.On()) {
    const postgres::Pool& pool = **pg;
    const redis::Client& client = **rc;
    const http::Server& served = *srv;
    using metrics::Kind;
    counted.Sample("kivaro_postgres_pool_connections_in_use",
                   "PostgreSQL connections lent out of the pool now", Kind::Gauge,
                   [&pool] { return static_cast<double>(pool.Snapshot().in_use); });
    counted.Sample("kivaro_postgres_pool_waits_total",
                   "Times a request found every PostgreSQL connection in use and waited",
                   Kind::Counter, [&pool] { return static_cast<double>(pool.Snapshot().waits); });
    counted.Sample("kivaro_redis_errors_total",
                   "Redis commands that failed: no connection, a lost one, or an error reply",
                   Kind::Counter, [&client] { return static_cast<double>(client.Errors()); });
    counted.Sample("kivaro_http_open_connections",
                   "Open connections to the main listener, idle kept-alive ones included",
                   Kind::Gauge, [&served] { return static_cast<double>(served.OpenConnections()); });
    if (sealer) {
      const seal::Sealer& sealing = *sealer;
      counted.Sample("kivaro_audit_unsealed_events",
                     "Audit events written after the last seal, as of this instance's last round",
                     Kind::Gauge, [&sealing] { return static_cast<double>(sealing.Unsealed()); });
      counted.Sample("kivaro_audit_seals_total", "Audit seals this instance made", Kind::Counter,
                     [&sealing] { return static_cast<double>(sealing.SealsMade()); });
    }
    auto mux = std::make_shared<http::Router>();
    mux->Handle("GET /metrics", server::metricsHandler(counted), http::Runs::Quick);
    mux->Handle("GET /readyz", site->readinessDetail);
    http::ServerOptions mopts;
    mopts.header_timeout = kHeaderTimeout;
    mopts.body_timeout = kBodyTimeout;
    mopts.io_threads = 1;
    mopts.worker_threads = 1;
    mopts.max_connections = kMetricsConnections;
    mopts.idle_timeout = opts.idle_timeout;
    mopts.on_descriptors_exhausted = opts.on_descriptors_exhausted;
    mopts.quick = [mux](const http::Request& req) { return mux->Quick(req); };
    metricsSrv = std::make_unique<http::Server>(
        [mux](http::Request& req, http::Response& res) { mux->Serve(req, res); }, mopts);
    if (auto ok = metricsSrv->Listen(cfg->MetricsAddr); !ok) return Up(ok, "metrics listener");
    log.Info("serving metrics", {{"addr", cfg->MetricsAddr}});
  }

  if (sealer) sealer->Start();
  std::thread serving([&srv, &events] {
    if (auto ok = srv->Serve(); !ok) events.ServerFailed(ok.error());
  });
  std::thread metricsServing;
  if (metricsSrv)
    metricsServing = std::thread([&metricsSrv, &events] {
      if (auto ok = metricsSrv->Serve(); !ok) events.ServerFailed(ok.error());
    });
  // Scrapes read the server, the pool and the client: the metrics listener stops before any of
  // them goes, on every way out below.
  struct MetricsStopper {
    http::Server* s;
    std::thread& t;
    ~MetricsStopper() {
      if (s) (void)s->Shutdown(std::chrono::milliseconds(0));
      if (t.joinable()) t.join();
    }
  } stopMetrics{metricsSrv.get(), metricsServing};

  std::unique_lock lk(events.mu);
  events.cv.wait(lk, [&] { return events.signalled || events.serverError.has_value(); });
  if (events.serverError && !events.signalled) {
    Error e = *events.serverError;
    lk.unlock();
    (void)srv->Shutdown(std::chrono::milliseconds(0));
    serving.join();
    return std::unexpected(e);
  }
  lk.unlock();

  // Requests in flight keep their own contexts: the signal does not cancel them.
  log.Info("shutting down");
  auto done = srv->Shutdown(kShutdownGrace);
  serving.join();
  if (!done) {
    // Requests are still running on the server's threads and on the pool and client: keep every
    // object they touch alive until the process ends right after the fatal line.
    (void)srv.release();
    (void)new std::shared_ptr<postgres::Pool>(*pg);
    (void)new std::shared_ptr<redis::Client>(*rc);
  }
  return done;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace
}  // namespace kivaro

int main(int argc, char** argv) {
  return kivaro::cli::Run(argc, argv, [] {
    auto ok = kivaro::run();
    if (ok) return 0;
    kivaro::writeAll(STDERR_FILENO, kivaro::logging::FatalLine(ok.error().message()) + "\n");
    // At once: threads of a shutdown that ran out of time may still be working.
    std::_Exit(1);
    return 1;
  });
}
