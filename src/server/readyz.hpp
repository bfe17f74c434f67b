#pragma once
// Readiness: whether the stores this service cannot work without answer now.
#include <functional>
#include <memory>
#include <string>

#include "http/handler.hpp"
#include "logging/logger.hpp"
#include "postgres/pool.hpp"
#include "redis/client.hpp"

namespace kivaro::server {

// Each store is pinged at most once a second however many probes ask, and probes that arrive
// while a ping is under way wait for it, so a flood of probes costs the stores nothing more. A
// failure is logged ("readyz: store unavailable", with the store and the error) at most once a
// minute per store. The pool, the client and the logger must outlive every copy; copies share one
// state.
class Readiness {
 public:
  Readiness(const postgres::Pool& pg, const redis::Client& rc, const logging::Logger& log);

  // "ok" or the failure of each store, as of its last ping (at most a second old).
  struct Verdicts {
    std::string postgres, redis;
    bool Ready() const { return postgres == "ok" && redis == "ok"; }
  };
  Verdicts Check() const;

 private:
  struct Probe;  // one store's latest ping
  static std::shared_ptr<Probe> newProbe(std::string store, std::function<Status()> ping,
                                         const logging::Logger& log);
  std::shared_ptr<Probe> pg_, redis_;
};

// The public answer: 200 {"status":"ready"}, else 503 with "ok" or "unavailable" for each store;
// what went wrong stays in the log and on the operator's listener.
http::Handler readyz(Readiness r);
// The operator's answer, for the metrics listener: as readyz, with each store's failure in full.
http::Handler readyzDetail(Readiness r);

}  // namespace kivaro::server
