#include "server/readyz.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "server/json.hpp"

namespace kivaro::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kPingBudget{1};
// A ping answers for every probe within this long after it began.
constexpr std::chrono::seconds kPingReused{1};
constexpr std::chrono::minutes kLogEvery{1};

// "ok" or the failure; one that used up the budget says so, since a store that stopped answering
// fails with no more than the socket's "Resource temporarily unavailable".
std::string verdict(const std::function<Status()>& ping) {
  const auto start = Clock::now();
  const Status s = ping();
  if (s) return "ok";
  if (Clock::now() - start >= kPingBudget)
    return "no answer within 1s: " + s.error().message();
  return s.error().message();
}

}  // namespace

struct Readiness::Probe {
  std::string store;  // "postgres" or "redis", for the log
  std::function<Status()> ping;
  const logging::Logger* log = nullptr;

  // Guarded by mu: every probing thread reads and replaces them.
  std::mutex mu;
  std::shared_future<std::string> last;  // the latest ping, under way or done
  Clock::time_point began{};
  std::optional<Clock::time_point> logged;

  // The latest ping when it is under way or recent enough; else a new one, which the caller must
  // run (`own` set).
  std::shared_future<std::string> join(std::optional<std::packaged_task<std::string()>>& own) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    const bool done = last.valid() && last.wait_for(std::chrono::seconds(0)) ==
                                          std::future_status::ready;
    if (last.valid() && (!done || now - began < kPingReused)) return last;
    own.emplace([this] { return settle(verdict(ping)); });
    last = own->get_future().share();
    began = now;
    return last;
  }

  std::string settle(std::string v) {
    if (v == "ok") return v;
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    if (!logged || now - *logged >= kLogEvery) {
      logged = now;
      log->Warn("readyz: store unavailable", {{"store", store}, {"error", v}});
    }
    return v;
  }
};

std::shared_ptr<Readiness::Probe> Readiness::newProbe(std::string store,
                                                      std::function<Status()> ping,
                                                      const logging::Logger& log) {
  auto p = std::make_shared<Readiness::Probe>();
  p->store = std::move(store);
  p->ping = std::move(ping);
  p->log = &log;
  return p;
}

Readiness::Readiness(const postgres::Pool& pg, const redis::Client& rc, const logging::Logger& log)
    : pg_(newProbe("postgres", [&pg] { return pg.Ping(Context::WithTimeout(kPingBudget)); }, log)),
      redis_(newProbe("redis", [&rc] { return rc.Ping(kPingBudget); }, log)) {}

Readiness::Verdicts Readiness::Check() const {
  std::optional<std::packaged_task<std::string()>> pgPing, redisPing;
  auto pg = pg_->join(pgPing);
  auto redis = redis_->join(redisPing);
  // Both at once when this probe pings both, so that two slow stores cost one budget, not two.
  // A thread only for a ping that is due, so at most one a second.
  std::thread redisThread;
  if (redisPing) redisThread = std::thread(std::move(*redisPing));
  if (pgPing) (*pgPing)();
  if (redisThread.joinable()) redisThread.join();
  return Verdicts{.postgres = pg.get(), .redis = redis.get()};
}

namespace {

void answer(http::Response& res, const Readiness::Verdicts& v, bool detailed) {
  if (v.Ready()) return writeJSON(res, 200, boost::json::object{{"status", "ready"}});
  const auto shown = [detailed](const std::string& s) {
    return s == "ok" || detailed ? s : std::string("unavailable");
  };
  writeJSON(res, 503, boost::json::object{{"postgres", shown(v.postgres)},
                                          {"redis", shown(v.redis)},
                                          {"status", "unavailable"}});
}

}  // namespace

http::Handler readyz(Readiness r) {
  return [r](http::Request&, http::Response& res) { answer(res, r.Check(), false); };
}

http::Handler readyzDetail(Readiness r) {
  return [r](http::Request&, http::Response& res) { answer(res, r.Check(), true); };
}

}  // namespace kivaro::server
