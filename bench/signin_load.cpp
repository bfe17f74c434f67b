// Load generator for full sign-ins against a running kivaro on the loopback address: passkey
// sign-ins (begin, then finish with a software authenticator's assertion) or TOTP sign-ins (one
// request with the current code). It provisions its own accounts straight through the stores,
// then, once the caller is ready to measure, runs for a fixed time with a fixed number of client
// threads, each on one kept-alive connection, and prints what it achieved.
//
//   signin_load --mode=passkey|totp --port=P[,P2...] --dsn=DSN --hmac-key=KEY [--users=N]
//               [--threads=T] [--seconds=S] [--phases=N] [--sync=PATH]
//
// It loads in --phases phases (default one per port), phase k against the k-th port in turn
// (the origin is http://localhost:<port>), all over the accounts provisioned once, so that two
// servers sharing one database can be compared side by side in one run. With --sync, before
// phase k it creates PATH.ready.k and waits (at most a minute) for PATH.go.k, so that the caller
// can take its "before" readings in between. Each phase ends with its RESULT line.
#include <boost/json.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "args.hpp"
#include "authn/testing/soft_authenticator.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "postgres/pool.hpp"
#include "testhttp/client.hpp"
#include "totp/cipher.hpp"
#include "totp/store.hpp"
#include "totp/totp.hpp"
#include "user/store.hpp"

namespace {

using namespace kivaro;
using Clock = std::chrono::steady_clock;

struct Args {
  std::string mode = "passkey", dsn, hmacKey, sync;
  std::vector<unsigned short> ports;
  int users = 0, threads = 8, phases = 0;
  double seconds = 10;
};

// One phase's server.
struct Target {
  unsigned short port = 0;
  std::string origin;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "signin_load: %s\n", what.c_str());
  std::exit(2);
}

Args parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const auto kv = kivaro::bench::SplitArg(argv[i]);
    if (!kv) die("bad argument " + std::string(argv[i]));
    const auto& [k, v] = *kv;
    if (k == "mode") a.mode = v;
    else if (k == "port")
      for (std::size_t at = 0; at <= v.size();) {
        const auto comma = std::min(v.find(',', at), v.size());
        a.ports.push_back(static_cast<unsigned short>(std::stoi(v.substr(at, comma - at))));
        at = comma + 1;
      }
    else if (k == "phases") a.phases = std::stoi(v);
    else if (k == "dsn") a.dsn = v;
    else if (k == "hmac-key") a.hmacKey = v;
    else if (k == "users") a.users = std::stoi(v);
    else if (k == "threads") a.threads = std::stoi(v);
    else if (k == "seconds") a.seconds = std::stod(v);
    else if (k == "sync") a.sync = v;
    else die("unknown option --" + k);
  }
  if (a.mode != "passkey" && a.mode != "totp") die("--mode is passkey or totp");
  if (a.ports.empty() || a.dsn.empty() || a.hmacKey.empty()) die("--port, --dsn and --hmac-key are required");
  if (a.threads < 1) die("--threads must be at least 1");
  if (a.phases <= 0) a.phases = static_cast<int>(a.ports.size());
  // A code signs in once per time step (the generator uses the current and the next), so TOTP
  // needs about 15 s worth of sign-ins in accounts, across every phase, to keep every thread busy.
  if (a.users == 0) a.users = a.mode == "totp" ? 40000 : 400;
  if (a.users < a.threads) die("--users must be at least --threads");
  return a;
}

struct Account {
  std::string email;
  std::unique_ptr<authn::testing::SoftAuthenticator> key;  // passkey accounts
  std::string secret;                                       // TOTP accounts
  std::int64_t lastStep = 0;                                // last time step whose code was used
};

// Accounts are active with one factor, as registration leaves them. Provisioned from a few
// connections at once: a TOTP run needs tens of thousands of accounts.
std::vector<Account> provision(const Args& a) {
  auto pool = postgres::Pool::New(Context::WithTimeout(std::chrono::seconds(10)), a.dsn);
  if (!pool) die("connect: " + pool.error().message());
  const user::Store users(**pool);
  const totp::Store secrets(**pool, totp::EncryptionKeyFrom(a.hmacKey));
  // A run tag keeps the addresses of several runs against one database apart.
  const std::string tag = encoding::HexEncode(*crypto::RandomBytes(3));
  std::vector<Account> out(a.users);
  const auto one = [&](int i) {
    const Context ctx;
    Account& acc = out[i];
    const std::string name = a.mode.substr(0, 1) + tag + std::to_string(i);
    acc.email = name + "@load.example";
    auto u = users.Create(ctx, acc.email, name);
    if (!u) die("create user: " + u.error().message());
    if (auto ok = users.SetStatus(ctx, u->ID, user::StatusActive); !ok) die("activate: " + ok.error().message());
    if (a.mode == "passkey") {
      acc.key = std::make_unique<authn::testing::SoftAuthenticator>(authn::cose::ES256, "localhost");
      const authn::Credential c = acc.key->Stored();
      const user::WebAuthnCredential stored{.ID = c.ID,
                                            .PublicKey = c.PublicKey,
                                            .AttestationType = c.AttestationType,
                                            .AttestationFormat = c.AttestationFormat,
                                            .SignCount = c.SignCount,
                                            .Transports = {"internal"},
                                            .AAGUID = c.AAGUID,
                                            .BackupEligible = c.BackupEligible,
                                            .BackupState = c.BackupState};
      if (auto ok = users.AddCredential(ctx, u->ID, stored); !ok) die("add credential: " + ok.error().message());
    } else {
      acc.secret = encoding::Base32Encode(*crypto::RandomBytes(totp::SecretBytes));
      if (auto ok = secrets.ReplaceVerified(ctx, u->ID, acc.secret); !ok) die("store secret: " + ok.error().message());
    }
  };
  constexpr int kProvisioners = 8;
  std::vector<std::thread> workers;
  for (int w = 0; w < kProvisioners; ++w)
    workers.emplace_back([&, w] {
      for (int i = w; i < a.users; i += kProvisioners) one(i);
    });
  for (auto& t : workers) t.join();
  (*pool)->Close();
  return out;
}

void waitForGo(const std::string& sync, int phase) {
  if (sync.empty()) return;
  const std::string k = "." + std::to_string(phase);
  { std::FILE* f = std::fopen((sync + ".ready" + k).c_str(), "w"); if (f) std::fclose(f); }
  for (int i = 0; i < 600; ++i) {
    if (std::filesystem::exists(sync + ".go" + k)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  die("no go signal within a minute");
}

struct Tally {
  std::vector<double> beginMs, finishMs;  // passkey: both steps; TOTP: finish only
  long signins = 0, starved = 0;
  std::map<std::string, long> errors;     // "status step: body" -> count
};

std::string jsonString(std::string_view s) { return boost::json::serialize(boost::json::value(s)); }

testhttp::Request post(const Target& to, std::string target, std::string body) {
  return {"POST", std::move(target),
          {{"Origin", to.origin}, {"Content-Type", "application/json"}, {"User-Agent", "signin_load"}},
          std::move(body)};
}

// One client: its own connection and its own slice of the accounts, so no account's
// authenticator counter or used time step is shared between threads.
// `next` carries the thread's place in its accounts from one phase to the next.
void client(const Args& a, const Target& to, std::vector<Account>& accounts, int index,
            Clock::time_point end, Tally& t, std::size_t& next) {
  auto conn = testhttp::Conn::Dial(to.port);
  if (!conn) die("dial: " + conn.error().message());
  auto fail = [&](const char* step, const Result<testhttp::Response>& r) {
    std::string key = std::string(step) + " " +
                      (r ? std::to_string(r->status) + ": " + r->body.substr(0, 80) : r.error().message());
    ++t.errors[key];
    if (!r) {  // the connection is gone: start a new one
      auto c = testhttp::Conn::Dial(to.port);
      if (!c) die("dial: " + c.error().message());
      *conn = std::move(*c);
    }
  };
  auto timed = [&](std::vector<double>& into, const testhttp::Request& req) {
    const auto t0 = Clock::now();
    auto r = conn->Do(req);
    into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return r;
  };
  std::vector<Account*> mine;
  for (std::size_t i = index; i < accounts.size(); i += a.threads) mine.push_back(&accounts[i]);
  while (Clock::now() < end) {
    Account& acc = *mine[next++ % mine.size()];
    if (a.mode == "passkey") {
      auto begun = timed(t.beginMs, post(to, "/auth/webauthn/login/begin", "{\"email\":" + jsonString(acc.email) + "}"));
      if (!begun || begun->status != 200) { fail("begin", begun); continue; }
      boost::system::error_code ec;
      const auto answer = boost::json::parse(begun->body, ec);
      const auto* txn = ec ? nullptr : answer.at_pointer("/txn_id").if_string();
      if (!txn) { fail("begin", begun); continue; }
      const std::string options = boost::json::serialize(answer.at("options"));
      const std::string assertion =
          acc.key->Assert(authn::testing::SoftAuthenticator::ChallengeOf(options), to.origin);
      auto done = timed(t.finishMs, post(to, "/auth/webauthn/login/finish",
                                         "{\"txn_id\":" + jsonString(*txn) + ",\"response\":" + assertion + "}"));
      if (!done || done->status != 200 || done->SetCookie("sid").empty()) { fail("finish", done); continue; }
    } else {
      // The current step's code, else the next step's; the previous step is left alone, as the
      // server's clock may already have moved past it.
      const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count() /
                               totp::PeriodSeconds;
      const std::int64_t step = std::max(now, acc.lastStep + 1);
      if (step > now + 1) {
        // Every account of this thread has signed in twice in this step.
        if (next % mine.size() == 0) {
          ++t.starved;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        continue;
      }
      acc.lastStep = step;
      const std::string code = totp::codeAt(acc.secret, static_cast<std::uint64_t>(step));
      auto done = timed(t.finishMs, post(to, "/auth/totp/login",
                                         "{\"email\":" + jsonString(acc.email) + ",\"code\":\"" + code + "\"}"));
      if (!done || done->status != 200 || done->SetCookie("sid").empty()) { fail("totp", done); continue; }
    }
    ++t.signins;
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

void runPhase(const Args& a, const Target& to, std::vector<Account>& accounts,
              std::vector<std::size_t>& places, int phase) {

  std::vector<Tally> tallies(a.threads);
  const double cpu0 = cpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < a.threads; ++i)
    threads.emplace_back([&, i] { client(a, to, accounts, i, end, tallies[i], places[i]); });
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds() - cpu0;

  Tally all;
  for (auto& t : tallies) {
    all.beginMs.insert(all.beginMs.end(), t.beginMs.begin(), t.beginMs.end());
    all.finishMs.insert(all.finishMs.end(), t.finishMs.begin(), t.finishMs.end());
    all.signins += t.signins;
    all.starved += t.starved;
    for (auto& [k, n] : t.errors) all.errors[k] += n;
  }
  long errors = 0;
  for (auto& [k, n] : all.errors) {
    errors += n;
    std::fprintf(stderr, "signin_load: port %d: %ld x %s\n", to.port, n, k.c_str());
  }
  std::printf("%s, port %d: %ld sign-ins in %.2f s = %.1f/s with %d client threads; %ld failed requests\n",
              a.mode.c_str(), to.port, all.signins, elapsed, static_cast<double>(all.signins) / elapsed, a.threads, errors);
  if (!all.beginMs.empty())
    std::printf("  begin  latency ms: mean %.2f p50 %.2f p99 %.2f\n", sum(all.beginMs) / static_cast<double>(all.beginMs.size()),
                percentile(all.beginMs, 0.5), percentile(all.beginMs, 0.99));
  std::printf("  %s latency ms: mean %.2f p50 %.2f p99 %.2f\n", a.mode == "passkey" ? "finish" : "login ",
              all.finishMs.empty() ? 0 : sum(all.finishMs) / static_cast<double>(all.finishMs.size()),
              percentile(all.finishMs, 0.5), percentile(all.finishMs, 0.99));
  if (all.starved > 0) std::printf("  waited %ld times for a fresh TOTP time step (too few accounts)\n", all.starved);
  // For the caller's arithmetic: total time requests were in flight, summed over clients, and
  // the CPU this generator itself took while loading (it shares the machine with the server).
  std::printf("RESULT phase=%d port=%d signins=%ld seconds=%.3f request_seconds=%.3f requests=%zu errors=%ld client_cpu_seconds=%.3f\n",
              phase, to.port, all.signins, elapsed, (sum(all.beginMs) + sum(all.finishMs)) / 1000,
              all.beginMs.size() + all.finishMs.size(), errors, cpu);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parseArgs(argc, argv);
  const auto p0 = Clock::now();
  auto accounts = provision(a);
  std::fprintf(stderr, "signin_load: %d %s accounts in %.1f s\n", a.users, a.mode.c_str(),
               std::chrono::duration<double>(Clock::now() - p0).count());
  std::vector<std::size_t> places(a.threads, 0);
  for (int phase = 0; phase < a.phases; ++phase) {
    const unsigned short port = a.ports[phase % a.ports.size()];
    const Target to{port, "http://localhost:" + std::to_string(port)};
    waitForGo(a.sync, phase);
    runPhase(a, to, accounts, places, phase);
  }
  return 0;
}
