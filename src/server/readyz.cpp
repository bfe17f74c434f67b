#include "server/readyz.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <string>

#include "server/json.hpp"

namespace kivaro::server {

namespace {

constexpr std::chrono::seconds kPingBudget{1};

// "ok" or the failure; one that used up the budget says so, since a store that stopped answering
// fails with no more than the socket's "Resource temporarily unavailable".
template <class Ping>
std::string verdict(Ping ping) {
  const auto start = std::chrono::steady_clock::now();
  const Status s = ping();
  if (s) return "ok";
  if (std::chrono::steady_clock::now() - start >= kPingBudget)
    return "no answer within 1s: " + s.error().message();
  return s.error().message();
}

}  // namespace

http::Handler readyz(const postgres::Pool& pg, const redis::Client& rc) {
  return [&pg, &rc](http::Request&, http::Response& res) {
    // Both at once, so that two slow stores cost one budget, not two.
    auto redis = std::async(std::launch::async,
                            [&rc] { return verdict([&rc] { return rc.Ping(kPingBudget); }); });
    const std::string postgres =
        verdict([&pg] { return pg.Ping(Context::WithTimeout(kPingBudget)); });
    const std::string redisVerdict = redis.get();
    if (postgres == "ok" && redisVerdict == "ok")
      return writeJSON(res, 200, boost::json::object{{"status", "ready"}});
    writeJSON(res, 503, boost::json::object{{"postgres", postgres},
                                            {"redis", redisVerdict},
                                            {"status", "unavailable"}});
  };
}

}  // namespace kivaro::server
