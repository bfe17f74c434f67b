// What counting adds to routing one request: Router::Serve over a route table the size of the
// service's, without observers and with every route counted into a metrics registry, on one
// thread and on two sharing the same route (the histogram's lock and the counters' cache lines).
#include <benchmark/benchmark.h>

#include <string>

#include "http/router.hpp"
#include "metrics/metrics.hpp"

namespace {

using namespace kivaro;

struct Table {
  http::Router router;
  metrics::Registry counted{"bench"};

  explicit Table(bool observe) {
    if (observe)
      router.Observe([this](std::string_view pattern) -> http::Router::Observer {
        return [s = counted.Route(pattern)](int status, std::chrono::steady_clock::duration took) {
          s.Observe(status, took);
        };
      });
    router.Handle("GET /healthz", [](http::Request&, http::Response& res) { res.body = "{\"status\":\"ok\"}\n"; });
    for (int i = 0; i < 36; ++i)
      router.Handle("POST /api/route" + std::to_string(i), [](http::Request&, http::Response&) {});
    router.Handle("GET /", [](http::Request&, http::Response&) {});
  }
};

void serve(benchmark::State& st, const Table& t) {
  http::Request req;
  req.method = "GET";
  req.path = req.target = "/healthz";
  for (auto _ : st) {
    http::Response res;
    t.router.Serve(req, res);
    benchmark::DoNotOptimize(res.status);
  }
}

void BM_ServeMetricsOff(benchmark::State& st) {
  static const Table t(false);
  serve(st, t);
}
void BM_ServeMetricsOn(benchmark::State& st) {
  static const Table t(true);
  serve(st, t);
}

BENCHMARK(BM_ServeMetricsOff)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_ServeMetricsOn)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
