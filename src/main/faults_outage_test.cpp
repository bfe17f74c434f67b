// The real executable while its PostgreSQL or Redis goes away and comes back: each route gives
// its degraded answer during the outage, and the same process serves normally afterwards.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "testhttp/client.hpp"
#include "testsupport/private_postgres.hpp"
#include "testsupport/private_redis.hpp"
#include "testsupport/process.hpp"
#include "totp/totp.hpp"

namespace kivaro {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class Outage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = testsupport::PrivatePostgres::New();
    ASSERT_TRUE(pg) << pg.error().message();
    pg_ = std::move(*pg);
    // The name has to match the one start() and invite() put in their connection strings.
    ASSERT_TRUE(pg_->CreateDatabaseWithSchema("kivaro"));
    auto rd = testsupport::PrivateRedis::New();
    ASSERT_TRUE(rd) << rd.error().message();
    rd_ = std::move(*rd);
    auto dir = testsupport::MakeTempDir("kivaro-outage");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_ = *dir;
  }
  void TearDown() override {
    // The service goes first, while its stores are still up and the directory with its log and
    // content still exists.
    svc_.Stop();
    testsupport::RemoveTree(dir_);
  }

  // Starts the service; `registerBudget` per address and hour on the registration begins. With
  // `metrics`, they are served on a port of their own, metricsPort_.
  void start(int registerBudget, bool metrics = false) {
    port_ = static_cast<unsigned short>(testsupport::FreePort());
    // The same origin is allowed in the settings below and sent by post(), so the two have to stay
    // identical, "localhost" included.
    const std::string origin = "http://localhost:" + std::to_string(port_);
    // `env -i` starts from an empty environment, so settings in the shell that runs the tests
    // cannot change the outcome.
    std::vector<std::string> argv{"/usr/bin/env", "-i", "KIVARO_ENV=dev"};
    // Without metrics the variable is left out altogether, which is the default that
    // MetricsOffByDefault looks at.
    if (metrics) {
      metricsPort_ = static_cast<unsigned short>(testsupport::FreePort());
      argv.push_back("KIVARO_METRICS_ADDR=127.0.0.1:" + std::to_string(metricsPort_));
    }
    // The binary comes last because env reads NAME=VALUE words up to the first other word, which
    // it runs as the command.
    argv.insert(argv.end(), {"KIVARO_HTTP_ADDR=127.0.0.1:" + std::to_string(port_),
                             "KIVARO_POSTGRES_DSN=" + pg_->DSN("kivaro"),
                             "KIVARO_REDIS_ADDR=" + rd_->addr(),
                             "KIVARO_REDIS_PASSWORD=" + rd_->password(),
                             "KIVARO_SESSION_HMAC_KEY=" + std::string(32, 'k'),
                             "KIVARO_ALLOWED_ORIGINS=" + origin,
                             "KIVARO_WEBAUTHN_RP_ORIGINS=" + origin, "KIVARO_CONTENT_DIR=" + dir_,
                             "KIVARO_RATELIMIT_REGISTER_BEGIN=" + std::to_string(registerBudget),
                             KIVARO_BINARY});
    ASSERT_TRUE(svc_.Start(argv, dir_ + "/kivaro.log", SIGTERM));
    // Up to 600 pauses of 50 ms, so about 30 seconds for the service to answer before the test is
    // failed with the end of its log.
    for (int i = 0; i < 600; ++i) {
      auto r = testhttp::Get(port_, "/healthz");
      if (r && r->status == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "not serving: " << testsupport::ReadTail(dir_ + "/kivaro.log");
  }

  void invite(const std::string& name) {
    ASSERT_TRUE(testsupport::RunScript(
        pg_->DSN("kivaro"),
        "INSERT INTO registration_invites (token, email, username, expires_at) VALUES ('tok-" +
            name + "', '" + name + "@example.org', '" + name + "', now() + interval '1 hour')"));
  }

  // Requests reach the service over loopback, so `from` travels in X-Forwarded-For; the rate-limit
  // checks depend on the service counting by that address.
  testhttp::Response post(const std::string& path, const json::object& body,
                          const std::string& from = "10.0.0.1", const std::string& cookie = "") {
    testhttp::Request req{.method = "POST",
                          .target = path,
                          .headers = {{"Origin", "http://localhost:" + std::to_string(port_)},
                                      {"Content-Type", "application/json"},
                                      {"X-Forwarded-For", from}},
                          .body = json::serialize(body)};
    if (!cookie.empty()) req.headers.push_back({"Cookie", "sid=" + cookie});
    auto r = testhttp::Do(port_, req);
    EXPECT_TRUE(r) << r.error().message();
    // A request that got no answer is recorded as a failure and gives an empty response, so the
    // caller can go on to its own checks.
    return r ? *r : testhttp::Response{};
  }

  testhttp::Response get(const std::string& target, const std::string& cookie = "") {
    testhttp::Fields h;
    if (!cookie.empty()) h.push_back({"Cookie", "sid=" + cookie});
    auto r = testhttp::Get(port_, target, h);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : testhttp::Response{};
  }

  // Enrols an authenticator app for the invited `name` and returns its secret. The confirming
  // code is used up like a sign-in's, so it is the previous step's: now's stays free.
  std::string enrolTOTP(const std::string& name, const std::string& from) {
    auto b = post("/auth/totp/setup/begin",
                  {{"email", name + "@example.org"}, {"invite_token", "tok-" + name}}, from);
    EXPECT_EQ(b.status, 200) << b.body;
    if (b.status != 200) return "";
    const std::string secret(json::parse(b.body).at("secret").as_string());
    auto f = post("/auth/totp/setup/finish",
                  {{"email", name + "@example.org"}, {"code", codeFor(secret, -1)},
                   {"invite_token", "tok-" + name}},
                  from);
    EXPECT_EQ(f.status, 200) << f.body;
    return secret;
  }

  // The code of the current time step plus `offset`; each step's code signs in once.
  static std::string codeFor(const std::string& secret, int offset) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Steps are 30 seconds long: at 95 seconds the division gives step 3, and an offset of 1 asks
    // for the code of step 4.
    const auto step = std::chrono::duration_cast<std::chrono::seconds>(now).count() / 30 + offset;
    return totp::codeAt(secret, static_cast<std::uint64_t>(step));
  }

  // The metrics text, or "" when there is none.
  std::string scrape() {
    auto m = testhttp::Get(metricsPort_, "/metrics");
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return "";
    EXPECT_EQ(m->status, 200);
    EXPECT_EQ(m->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return m->body;
  }

  // The value of the series whose line starts with `series` + " ", or -1 when there is none.
  static double valueOf(const std::string& text, const std::string& series) {
    // The newline in front ties the match to the start of a line and the space behind ends the
    // name, so a longer name with the same beginning is not taken. A series on the very first line
    // would not be found.
    const auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    // Skips the newline, the series and the space, hence size + 2; stod then stops at the end of
    // the number.
    return std::stod(text.substr(at + series.size() + 2));
  }

  // Sockets the service listens on, read from its descriptors and the kernel's TCP tables.
  int listeners() const {
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(svc_.pid()) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(fds)) {
      // A descriptor may be closed between the listing and this read; it is then skipped.
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      // A link reads like "socket:[12345]": dropping the 8 characters in front and the closing
      // bracket leaves the inode, 12345.
      if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    int n = 0;
    // These tables list the sockets of the whole network namespace, so rows are matched to the
    // service by inode.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string f[10];
        for (auto& x : f) fields >> x;
        if (f[3] == "0A" && inodes.contains(f[9])) ++n;  // state LISTEN, inode
      }
    }
    return n;
  }

  // Repeats `probe` until it is true or 15 s have passed.
  static bool eventually(const std::function<bool()>& probe) {
    // The probe's own time comes on top of the pauses. It may run many times, so repeating it must
    // not spoil what the test checks later.
    for (int i = 0; i < 150; ++i) {
      if (probe()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::unique_ptr<testsupport::PrivatePostgres> pg_;
  std::unique_ptr<testsupport::PrivateRedis> rd_;
  testsupport::ChildProcess svc_;
  std::string dir_;
  unsigned short port_ = 0;
  unsigned short metricsPort_ = 0;
};

// Readiness answers for each store; without Redis, one ping fails.
void expectUnready(const testhttp::Response& r, bool postgresUp, bool redisUp) {
  EXPECT_EQ(r.status, 503);
  auto why = json::parse(r.body).as_object();
  EXPECT_EQ(why.size(), 3u) << r.body;
  EXPECT_EQ(why.at("status"), "unavailable");
  for (const auto& [store, up] : {std::pair{"postgres", postgresUp}, std::pair{"redis", redisUp}}) {
    const std::string verdict(why.at(store).as_string());
    if (up) EXPECT_EQ(verdict, "ok") << store;
    else EXPECT_TRUE(verdict != "ok" && !verdict.empty()) << store << ": " << verdict;
  }
}

TEST_F(Outage, RedisDownThenBack) {
  start(1, true);
  invite("ann");
  invite("bob");
  const std::string secret = enrolTOTP("ann", "10.0.0.1");
  // The budget of 10.0.0.1 is spent; 10.0.0.2 begins a passkey registration for bob.
  EXPECT_EQ(post("/auth/totp/setup/begin", {{"email", "bob@example.org"}, {"invite_token", "tok-bob"}},
                 "10.0.0.1").status, 429);
  auto begun = post("/auth/webauthn/register/begin",
                    {{"email", "bob@example.org"}, {"invite_token", "tok-bob"}}, "10.0.0.2");
  ASSERT_EQ(begun.status, 200) << begun.body;
  const std::string txn(json::parse(begun.body).at("txn_id").as_string());
  auto login = post("/auth/totp/login", {{"email", "ann@example.org"}, {"code", codeFor(secret, 1)}});
  ASSERT_EQ(login.status, 200) << login.body;

  EXPECT_EQ(get("/readyz").body, "{\"status\":\"ready\"}\n");
  const double redisErrors = valueOf(scrape(), "kivaro_redis_errors_total");
  EXPECT_GE(redisErrors, 0);
  rd_->Stop();
  // The last verdict stands for up to a second.
  EXPECT_TRUE(eventually([&] { return get("/readyz").status == 503; }));
  expectUnready(get("/readyz"), true, false);
  // The limiter fails open past the spent budget; ceremony state can be neither read nor stored.
  EXPECT_EQ(post("/auth/totp/setup/begin", {{"email", "bob@example.org"}, {"invite_token", "tok-bob"}},
                 "10.0.0.1").status, 200);
  auto finish = post("/auth/webauthn/register/finish", {{"txn_id", txn}, {"response", {{"id", "x"}}}});
  EXPECT_EQ(finish.status, 400);
  EXPECT_EQ(finish.body, "transaction expired or unknown\n");
  EXPECT_EQ(post("/auth/webauthn/register/begin", {{"email", "bob@example.org"}, {"invite_token", "tok-bob"}},
                 "10.0.0.3").status, 500);
  // A code cannot be judged without its budget and one-use record; sessions need only the
  // database.
  auto code = post("/auth/totp/login", {{"email", "ann@example.org"}, {"code", codeFor(secret, 0)}});
  EXPECT_EQ(code.status, 503);
  EXPECT_EQ(code.body, "try again later\n");
  EXPECT_EQ(get("/whoami", login.SetCookie("sid")).status, 200);
  EXPECT_GT(valueOf(scrape(), "kivaro_redis_errors_total"), redisErrors);

  ASSERT_TRUE(rd_->Start());
  int attempt = 0;  // each from an address of its own, so that no try spends another's budget
  EXPECT_TRUE(eventually([&] {
    return post("/auth/webauthn/register/begin",
                {{"email", "bob@example.org"}, {"invite_token", "tok-bob"}},
                "10.0.1." + std::to_string(++attempt)).status == 200;
  })) << "ceremonies never recovered";
  // The limiter counts again (a restarted Redis starts with fresh budgets).
  EXPECT_EQ(post("/auth/totp/setup/begin", {{"email", "bob@example.org"}, {"invite_token", "tok-bob"}},
                 "10.0.0.5").status, 200);
  EXPECT_EQ(post("/auth/totp/setup/begin", {{"email", "bob@example.org"}, {"invite_token", "tok-bob"}},
                 "10.0.0.5").status, 429);
  EXPECT_TRUE(eventually([&] { return get("/readyz").status == 200; }));
  EXPECT_TRUE(svc_.Running()) << "served by the same process throughout";
}

TEST_F(Outage, PostgresDownThenBack) {
  start(0);
  invite("cat");
  invite("dan");
  const std::string secret = enrolTOTP("cat", "10.0.0.1");
  auto first = post("/auth/totp/login", {{"email", "cat@example.org"}, {"code", codeFor(secret, 0)}});
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string sid = first.SetCookie("sid");
  ASSERT_EQ(get("/whoami", sid).status, 200);

  pg_->Stop();
  EXPECT_EQ(get("/healthz").status, 200);
  auto unready = get("/readyz");
  expectUnready(unready, false, true);
  EXPECT_EQ(unready.body.find(pg_->DSN("kivaro")), std::string::npos) << unready.body;
  EXPECT_EQ(get("/login").status, 200);
  auto inv = get("/api/invite?token=tok-dan");
  EXPECT_EQ(inv.status, 404);
  EXPECT_EQ(inv.body, "{\"error\":\"invite not found\"}\n");
  // More tries than the address's budget of six: an attempt the database could not judge is
  // not charged, so the person is not locked out once it is back.
  for (int i = 0; i < 7; ++i) {
    auto code = post("/auth/totp/login", {{"email", "cat@example.org"}, {"code", codeFor(secret, 1)}});
    EXPECT_EQ(code.status, 401);
    EXPECT_EQ(code.body, "invalid credentials\n");
  }
  EXPECT_EQ(post("/auth/totp/setup/begin", {{"email", "dan@example.org"}, {"invite_token", "tok-dan"}})
                .status, 500);
  EXPECT_EQ(post("/auth/webauthn/login/begin", {{"email", "cat@example.org"}}).status, 500);
  EXPECT_EQ(get("/whoami", sid).status, 401);

  ASSERT_TRUE(pg_->Start());
  EXPECT_TRUE(eventually([&] { return get("/api/invite?token=tok-dan").status == 200; }))
      << "the database was never reached again";
  auto again = post("/auth/totp/login", {{"email", "cat@example.org"}, {"code", codeFor(secret, 1)}});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(get("/whoami", again.SetCookie("sid")).status, 200);
  EXPECT_EQ(enrolTOTP("dan", "10.0.0.2").empty(), false);
  EXPECT_TRUE(eventually([&] { return get("/readyz").status == 200; }));
  EXPECT_TRUE(svc_.Running()) << "served by the same process throughout";
}

// The public address says which store is down and nothing about it; the operator's listener
// says why, the log says it once, and a burst of probes pings the store about once a second.
TEST_F(Outage, ReadinessKeepsItsReasonsFromThePublic) {
  start(0, true);
  const auto onMetrics = [&] {
    auto r = testhttp::Get(metricsPort_, "/readyz");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : testhttp::Response{};
  };
  EXPECT_EQ(get("/readyz").body, "{\"status\":\"ready\"}\n");
  EXPECT_EQ(onMetrics().body, "{\"status\":\"ready\"}\n");

  rd_->Stop();
  // A verdict answers for a second after its ping.
  EXPECT_TRUE(eventually([&] { return get("/readyz").status == 503; }));
  const std::string unready =
      "{\"postgres\":\"ok\",\"redis\":\"unavailable\",\"status\":\"unavailable\"}\n";
  EXPECT_EQ(get("/readyz").body, unready);
  auto full = onMetrics();
  expectUnready(full, true, false);
  EXPECT_NE(json::parse(full.body).at("redis"), "unavailable") << full.body;

  // Sixteen probes at once for three seconds: the pings, not the probes, reach Redis.
  const double errorsBefore = valueOf(scrape(), "kivaro_redis_errors_total");
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> probes;
  std::atomic<int> sent = 0, wrong = 0;
  for (int t = 0; t < 16; ++t)
    probes.emplace_back([&] {
      while (std::chrono::steady_clock::now() - began < 3s) {
        auto r = testhttp::Get(port_, "/readyz");
        ++sent;
        if (!r || r->body != unready) ++wrong;
      }
    });
  for (auto& p : probes) p.join();
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(wrong, 0);
  const double pings = valueOf(scrape(), "kivaro_redis_errors_total") - errorsBefore;
  EXPECT_GE(pings, 1);
  EXPECT_LE(pings, took + 2) << sent << " probes in " << took << "s";
  EXPECT_GT(sent, 10 * pings);

  std::ifstream in(dir_ + "/kivaro.log");
  int logged = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("readyz: store unavailable") != std::string::npos) {
      ++logged;
      EXPECT_NE(line.find("\"store\":\"redis\""), std::string::npos) << line;
    }
  EXPECT_EQ(logged, 1) << "at most once a minute per store";

  ASSERT_TRUE(rd_->Start());
  EXPECT_TRUE(eventually([&] { return get("/readyz").status == 200; }));
}

// Without the setting, the service listens on its one address and nothing more.
TEST_F(Outage, MetricsOffByDefault) {
  start(0);
  EXPECT_EQ(listeners(), 1);
  // The path still gets an answer on the main listener, but none that holds metrics.
  EXPECT_EQ(get("/metrics").body.find("kivaro_"), std::string::npos);
}

// The metrics listener counts what the service did, labelled by route pattern and never by the
// path a client sent; the main listener does not serve them.
TEST_F(Outage, MetricsCountSignInsAndRefusals) {
  start(1, true);
  EXPECT_EQ(listeners(), 2);
  invite("eve");
  const std::string secret = enrolTOTP("eve", "10.0.0.1");
  EXPECT_EQ(post("/auth/totp/login", {{"email", "eve@example.org"}, {"code", codeFor(secret, 1)}})
                .status, 200);
  EXPECT_EQ(post("/auth/totp/login", {{"email", "eve@example.org"}, {"code", "000000"}}).status, 401);
  EXPECT_EQ(post("/auth/totp/setup/begin", {{"email", "eve@example.org"}, {"invite_token", "tok-eve"}},
                 "10.0.0.1").status, 429);
  EXPECT_EQ(get("/no/such/page-4711").status, 302) << "the content index sends strangers to sign in";
  EXPECT_EQ(post("/no/such/page-4711", {}).status, 405);
  EXPECT_EQ(get("/metrics").body.find("kivaro_"), std::string::npos) << "not on the public listener";
  // Made-up sign-in ceremonies: six failures, then two refusals, each counted.
  for (int i = 0; i < 8; ++i)
    post("/auth/webauthn/login/finish", {{"txn_id", "made-up-" + std::to_string(i)}, {"response", {}}},
         "10.0.0.9");

  const std::string text = scrape();
  struct Want {
    std::string series;
    double value;
  };
  const Want wants[] = {
      {R"(kivaro_signins_total{method="code",outcome="ok"})", 1},
      {R"(kivaro_signins_total{method="code",outcome="refused"})", 1},
      {R"(kivaro_signins_total{method="passkey",outcome="ok"})", 0},
      {R"(kivaro_registrations_total{method="code",outcome="ok"})", 1},
      {R"(kivaro_ratelimit_refusals_total{limiter="register:begin"})", 1},
      {R"(kivaro_ratelimit_refusals_total{limiter="login:finish"})", 2},
      {R"(kivaro_http_requests_total{route="POST /auth/totp/login",status="2xx"})", 1},
      {R"(kivaro_http_requests_total{route="POST /auth/totp/login",status="4xx"})", 1},
      {R"(kivaro_http_requests_total{route="POST /auth/totp/setup/begin",status="4xx"})", 1},
      {R"(kivaro_http_requests_total{route="GET /",status="3xx"})", 2},
      {R"(kivaro_http_requests_total{route="unmatched",status="4xx"})", 1},
      {R"(kivaro_http_request_duration_seconds_count{route="POST /auth/totp/login"})", 2},
      {R"(kivaro_audit_writes_lost_total)", 0},
      {R"(kivaro_postgres_pool_connections_in_use)", 0},
      {R"(kivaro_build_info{version=")" KIVARO_VERSION R"("})", 1},
  };
  for (const auto& w : wants) EXPECT_EQ(valueOf(text, w.series), w.value) << w.series << "\n" << text;
  EXPECT_GE(valueOf(text, "kivaro_http_open_connections"), 0);
  EXPECT_GE(valueOf(text, "kivaro_postgres_pool_waits_total"), 0);
  EXPECT_EQ(text.find("4711"), std::string::npos) << "a path a client sent, as a label";
}

}  // namespace
}  // namespace kivaro
