// The sealer's own cost: 10,000 events (ROUNDS times), written as the service writes them, then
// one sealing round over them timed, wall clock and this process's CPU, and the PostgreSQL side
// left to the caller's measurement. Usage: seal_cost --dsn=... [--events=10000] [--rounds=5]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "args.hpp"
#include "audit/audit.hpp"
#include "seal/sealer.hpp"

namespace {

using namespace kivaro;
using namespace std::chrono_literals;

// Each round has eight threads write audit events through one shared writer, joins them, and then
// times a single sealer Tick on the main thread. An untimed Tick runs before the first round, so
// events already in the database don't count towards it. CPU time is the difference between two
// readings of user plus system time for the whole process, all threads included. The medians over
// the rounds go out on one RESULT line.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dsn;
  int events = 10000, rounds = 5;
  for (int i = 1; i < argc; ++i) {
    auto kv = bench::SplitArg(argv[i]);
    // Arguments of another shape are skipped, and so are unknown keys.
    if (!kv) continue;
    if (kv->first == "dsn") dsn = kv->second;
    if (kv->first == "events") events = std::stoi(kv->second);
    if (kv->first == "rounds") rounds = std::stoi(kv->second);
  }
  auto pool = postgres::Pool::New(Context::WithTimeout(10s), dsn);
  auto sealPool = postgres::Pool::New(Context::WithTimeout(10s), dsn, {.max_conns = 1});
  if (!pool || !sealPool) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  logging::Capture quiet;
  const auto log = quiet.logger(logging::Level::Warn);
  seal::Sealer sealer(*sealPool, log, {.settle = 0ms, .storage_key = seal::StorageKey(std::string(32, 'b'))});
  if (!sealer.Tick(Context::WithTimeout(30s))) return 1;  // the key, and whatever is there already
  const auto writer = audit::NewLogger(**pool, log);
  std::vector<double> walls, cpus;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&, t] {
        // Thread t takes every eighth event from t on: with 10000 events, thread 0 writes UserID
        // 1, 9, 17 and so on, 1250 in all, and no two threads share an ID within a round.
        for (int i = t; i < events; i += 8)
          writer.Record({.UserID = i + 1, .Type = "login_finish", .OK = true, .Detail = "session issued",
                         .IP = "192.0.2.1", .UserAgent = "Mozilla/5.0 (X11; Linux x86_64) bench"});
      });
    for (auto& t : ts) t.join();
    // The CPU readings enclose the wall clock ones, so getrusage itself isn't in the wall time.
    const auto c0 = cpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    auto made = sealer.Tick(Context::WithTimeout(60s));
    const auto w1 = std::chrono::steady_clock::now();
    const auto c1 = cpuSeconds();
    if (!made || *made < 1) {
      std::fprintf(stderr, "sealing failed\n");
      return 1;
    }
    walls.push_back(std::chrono::duration<double, std::milli>(w1 - w0).count());
    cpus.push_back((c1 - c0) * 1000);
  }
  // Once sorted, the middle element is the median: index 2 of 5 rounds; an even count takes the
  // upper of the middle two.
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  std::printf("RESULT events=%d wall_ms_median=%.1f cpu_ms_median=%.1f\n", events,
              walls[walls.size() / 2], cpus[cpus.size() / 2]);
  return 0;
}
