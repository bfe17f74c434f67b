// The real executable, started with environment variables and stopped with signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "testhttp/client.hpp"
#include "testsupport/postgres_test.hpp"
#include "testsupport/private_redis.hpp"
#include "testsupport/process.hpp"
#include "testsupport/redis_test.hpp"

namespace kivaro {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// A file that does not exist yet reads as an empty string, so callers can poll an output file
// before the child has created it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A line that does not parse fails the test without ending it, and a JSON value that is not an
// object is dropped, so the result can be shorter than the text.
std::vector<json::object> jsonLines(const std::string& text) {
  std::vector<json::object> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    json::error_code ec;
    auto v = json::parse(line, ec);
    EXPECT_FALSE(ec) << "not a JSON line: " << line;
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

// One run of the service with its own output files.
class Service {
 public:
  // `files`: the descriptor limits the service starts with, when not the test's own.
  Service(const Env& env, std::string dir, std::optional<rlimit> files = std::nullopt)
      : dir_(std::move(dir)) {
    // Everything the child needs is built before the fork, so that it allocates nothing between
    // fork and execve. All strings must be in place before their data() is taken: a growing vector
    // moves its strings, and pointers into short ones would dangle.
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : vars) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string out = stdoutPath(), err = stderrPath();
    pid_ = fork();
    if (pid_ == 0) {
      // The service dies with the thread that started it, so a test run that crashes leaves no
      // process behind. The setting survives the execve.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The signal mask passes through fork and execve; cleared here, a signal blocked in the test
      // process does not start out blocked in the service.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // Truncated on every start: a test that starts several services in turn reads only the
      // output of the latest.
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
      // Set in the child, so the test process keeps its own limits. Status 126 tells this failure
      // from a failed execve, which gives 127.
      if (files && setrlimit(RLIMIT_NOFILE, &*files) != 0) _exit(126);
      char* argv[] = {const_cast<char*>(KIVARO_BINARY), nullptr};
      // The service sees exactly the variables in `env`, nothing of the test's own environment.
      // The call returns only when it fails.
      execve(KIVARO_BINARY, argv, envp.data());
      _exit(127);
    }
  }
  // Kills and reaps a service the test left running, for instance after a failed ASSERT. One
  // already reaped is left alone, as its process id may belong to another process by then.
  ~Service() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string stdoutPath() const { return dir_ + "/stdout"; }
  std::string stderrPath() const { return dir_ + "/stderr"; }
  std::string Stdout() const { return readFile(stdoutPath()); }
  std::string Stderr() const { return readFile(stderrPath()); }
  void Signal(int sig) const { kill(pid_, sig); }

  // Exit status, or nullopt when still running after `limit` (or killed by a signal: -signo).
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (exited_) return status_;
    const auto until = std::chrono::steady_clock::now() + limit;
    // Checks at least once, even with a limit of zero; a service still running then costs one 20
    // ms sleep before the answer.
    do {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        // An exit with status 1 gives 1 and a death by SIGKILL gives -9, so a killed service never
        // passes for a clean 0.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }
  // May reap the child as a side effect; Wait still returns the status afterwards.
  bool Running() { return !Wait(0ms).has_value(); }

  // Waits until standard output holds `text` (or the process ends).
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Stdout().find(text) != std::string::npos) return true;
      // Read once more after the exit: the text may have been written between the read above and
      // the end of the process.
      if (!Running()) return Stdout().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// Gives each test a fresh directory, a port and a full set of valid settings. Tests change env_,
// or a copy of it, before calling start(), since a running service does not see later changes.
class Lifecycle : public ::testing::Test {
 protected:
  // The results are dropped here because SetUp asks again and reports a failure in the test
  // concerned.
  static void SetUpTestSuite() {
    (void)testsupport::TestDatabase::Get();
    (void)testsupport::TestRedis::Get();
  }
  void SetUp() override {
    auto db = testsupport::TestDatabase::Get();
    ASSERT_TRUE(db) << db.error().message();
    auto rd = testsupport::TestRedis::Get();
    ASSERT_TRUE(rd) << rd.error().message();
    auto dir = testsupport::MakeTempDir("kivaro-lifecycle");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_ = *dir;
    port_ = testsupport::FreePort();
    env_ = {{"KIVARO_HTTP_ADDR", "127.0.0.1:" + std::to_string(port_)},
            {"KIVARO_POSTGRES_DSN", (*db)->dsn()},
            {"KIVARO_REDIS_ADDR", (*rd)->addr()},
            {"KIVARO_REDIS_PASSWORD", (*rd)->password()},
            {"KIVARO_SESSION_HMAC_KEY", std::string(32, 'k')},
            {"KIVARO_ALLOWED_ORIGINS", "http://localhost:" + std::to_string(port_)},
            {"KIVARO_WEBAUTHN_RP_ORIGINS", "http://localhost:" + std::to_string(port_)},
            {"KIVARO_CONTENT_DIR", dir_},
            // Within any machine's descriptor limit, so that no warning of it joins the log
            // lines the tests count.
            {"KIVARO_MAX_CONNECTIONS", "1000"}};
  }
  void TearDown() override { testsupport::RemoveTree(dir_); }

  // All services of a test share dir_ and so the same output files: stop one before starting the
  // next.
  std::unique_ptr<Service> start(const Env& env, std::optional<rlimit> files = std::nullopt) {
    return std::make_unique<Service>(env, dir_, files);
  }

  // Polls the health check until the service answers.
  bool waitServing(Service& svc) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    // Stops as soon as the process ends, so a failed start is reported at once and not after the
    // full minute.
    while (std::chrono::steady_clock::now() < until && svc.Running()) {
      auto r = testhttp::Get(static_cast<unsigned short>(port_), "/healthz");
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // A request whose body is still arriving: the server counts it as in flight.
  testhttp::Conn startSlowRequest() {
    // Content-Length promises 10 bytes and only 5 are sent, so the request stays open until the
    // caller sends the other 5 or drops the connection.
    auto conn = testhttp::Conn::Dial(static_cast<unsigned short>(port_));
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->Send("POST /healthz HTTP/1.1\r\nHost: x\r\nOrigin: " +
                           env_["KIVARO_ALLOWED_ORIGINS"] + "\r\nContent-Length: 10\r\n\r\n12345"));
    // Give the server a moment to start reading it; until then it would be an idle connection.
    std::this_thread::sleep_for(1s);
    return std::move(*conn);
  }

  std::string dir_;
  int port_ = 0;
  Env env_;
};

// Used with regex_match, so standard error must hold this one line and nothing else. Group 1 is
// the text after "error=", with its quotes if it has them.
const std::regex kFatal(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR fatal error=(.*)\n)");

std::string fatalText(const std::string& stderrText) {
  std::smatch m;
  // The whole text goes into the result, so a failed comparison shows what was written instead.
  if (!std::regex_match(stderrText, m, kFatal)) return "<no fatal line: " + stderrText + ">";
  return m[1];
}

TEST_F(Lifecycle, ServesThenStopsCleanlyOnSIGTERM) {
  auto svc = start(env_);
  ASSERT_TRUE(waitServing(*svc)) << svc->Stderr();

  auto login = testhttp::Get(static_cast<unsigned short>(port_), "/login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  EXPECT_NE(login->Header("Content-Security-Policy").find("script-src 'nonce-"), std::string::npos);
  auto fav = testhttp::Get(static_cast<unsigned short>(port_), "/favicon.ico");
  ASSERT_TRUE(fav);
  EXPECT_EQ(fav->status, 204);
  EXPECT_EQ(fav->Header("X-Frame-Options"), "DENY");

  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(30s), 0) << svc->Stderr();
  EXPECT_EQ(svc->Stderr(), "");
  const auto lines = jsonLines(svc->Stdout());
  // Guards front() below and makes sure the first and last lines are different ones.
  ASSERT_GE(lines.size(), 2u);
  const auto& first = lines.front();
  EXPECT_EQ(first.at("msg"), "starting site");
  EXPECT_EQ(first.at("level"), "INFO");
  // Boost.JSON iterates an object in insertion order, so this checks the order of the fields as
  // well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "env", "addr", "content_dir"}));
  // env_ does not set KIVARO_ENV, so this is the default.
  EXPECT_EQ(first.at("env"), "prod");
  EXPECT_EQ(first.at("addr").as_string(), env_["KIVARO_HTTP_ADDR"]);
  EXPECT_EQ(first.at("content_dir").as_string(), dir_);
  EXPECT_EQ(lines.back().at("msg"), "shutting down");
  // The three are time, level and msg.
  EXPECT_EQ(lines.back().size(), 3u) << "no attributes";
  for (const auto& l : lines) EXPECT_NE(l.at("level"), "DEBUG");
}

// Sealing runs beside serving: the first round makes the audit key, the metrics show what is
// left unsealed, and a signal stops it with the rest. Off, it does nothing at all.
TEST_F(Lifecycle, SealerRunsBesideServingAndStopsWithIt) {
  auto db = testsupport::TestDatabase::Get();
  // Starts without an audit key, so the counts below come from this test's own services.
  ASSERT_TRUE((*db)->Reset());
  const auto keys = [&] {
    auto row = (*db)->pool()->QueryRow("SELECT count(*) FROM audit_keys");
    // A failed query gives -1, which matches neither expected count.
    return row && *row ? *(*row)->Int(0) : -1;
  };
  // "off" must come first: the "1s" round leaves a key behind, and the count of 0 would then fail.
  for (const std::string interval : {"off", "1s"}) {
    SCOPED_TRACE(interval);
    const int metricsPort = testsupport::FreePort();
    Env env = env_;
    env["KIVARO_AUDIT_SEAL_INTERVAL"] = interval;
    env["KIVARO_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metricsPort);
    auto svc = start(env);
    ASSERT_TRUE(waitServing(*svc)) << svc->Stderr();
    // With "off" this waits the full 100 x 50 ms = 5 s, time enough for a sealer to show itself if
    // one ran. With "1s" it ends as soon as the key exists.
    for (int i = 0; i < 100 && (interval == "off" || keys() != 1); ++i) std::this_thread::sleep_for(50ms);
    auto m = testhttp::Get(static_cast<unsigned short>(metricsPort), "/metrics");
    ASSERT_TRUE(m);
    const std::string& scraped = m->body;
    if (interval == "off") {
      EXPECT_EQ(keys(), 0);
      // The two series are registered only when there is a sealer, so here they are absent, not
      // zero.
      EXPECT_EQ(scraped.find("kivaro_audit_seals_total"), std::string::npos);
      EXPECT_EQ(scraped.find("kivaro_audit_unsealed_events"), std::string::npos);
    } else {
      EXPECT_EQ(keys(), 1);
      EXPECT_NE(scraped.find("kivaro_audit_unsealed_events "), std::string::npos) << scraped;
      EXPECT_NE(scraped.find("kivaro_audit_seals_total "), std::string::npos) << scraped;
    }
    svc->Signal(SIGTERM);
    EXPECT_EQ(svc->Wait(30s), 0) << svc->Stderr();
    EXPECT_EQ(svc->Stderr(), "");
  }
}

// The request in flight finishes after the signal; a second signal neither ends the wait early
// nor starts a second shutdown.
TEST_F(Lifecycle, InFlightRequestFinishesAndSecondSignalIsIgnored) {
  env_["KIVARO_ENV"] = "dev";
  env_["KIVARO_HTTP_ADDR"] = ":" + std::to_string(port_);  // every interface
  auto svc = start(env_);
  ASSERT_TRUE(waitServing(*svc)) << svc->Stderr();
  auto conn = startSlowRequest();

  svc->Signal(SIGINT);
  // The log line proves the first signal was taken, so the next one arrives during the shutdown.
  ASSERT_TRUE(svc->WaitForOutput("shutting down")) << svc->Stderr();
  svc->Signal(SIGTERM);
  // Half a second is well inside the 10 s the shutdown grants, and the request still lacks 5
  // bytes, so the service has to be waiting.
  EXPECT_FALSE(svc->Wait(500ms).has_value()) << "a second signal must not end the shutdown";
  EXPECT_FALSE(testhttp::Get(static_cast<unsigned short>(port_), "/healthz"))
      << "no new connections once shutting down";

  // The missing 5 bytes complete the body; the 405 below shows that the request was answered in
  // the ordinary way.
  ASSERT_TRUE(conn.Send("67890"));
  auto r = conn.ReadResponse();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(svc->Wait(30s), 0) << svc->Stderr();
  const std::string out = svc->Stdout();
  // The first and last occurrence coincide, so the line was logged once.
  EXPECT_EQ(out.find("shutting down"), out.rfind("shutting down")) << out;
  const auto lines = jsonLines(out);
  EXPECT_EQ(lines.front().at("env"), "dev");
  // Allowed, but said at start: dev's relaxations are reachable from the network.
  ASSERT_GE(lines.size(), 2u);
  // Configuration warnings are logged straight after "starting site", hence index 1.
  EXPECT_EQ(lines[1].at("level"), "WARN");
  EXPECT_EQ(lines[1].at("msg"),
            "KIVARO_ENV=dev on a non-loopback address: cookies without Secure and "
            "POST /debug/session are reachable from the network");
}

// The other 5 bytes never come, so the 10 s grace runs out before the 30 s body timeout could end
// the request. run() then returns the error and main exits with 1.
TEST_F(Lifecycle, ShutdownDeadlineExitsWithStatusOne) {
  auto svc = start(env_);
  ASSERT_TRUE(waitServing(*svc)) << svc->Stderr();
  auto conn = startSlowRequest();
  svc->Signal(SIGTERM);
  // Longer than the grace period, so the exit seen here is the service's own.
  EXPECT_EQ(svc->Wait(40s), 1);
  EXPECT_NE(svc->Stdout().find("shutting down"), std::string::npos);
  EXPECT_EQ(fatalText(svc->Stderr()), "\"context deadline exceeded\"");
}

// Started with a soft descriptor limit far below the cap, the service raises it to the hard
// limit; a cap that even the hard limit cannot hold is a warning at start naming both numbers,
// and the service serves all the same.
TEST_F(Lifecycle, RaisesTheDescriptorLimitAndWarnsOfACapBeyondIt) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  // Without privileges a process can lower its hard limit but not raise it, so the child could not
  // set 4096 and would exit with 126.
  if (own.rlim_max < 4096)
    GTEST_SKIP() << "hard descriptor limit " << own.rlim_max << " below 4096";
  struct Case {
    std::string name, cap;
    rlim_t hard;
    bool warned;
  };
  // The second cap exceeds its hard limit by itself, 10000 against 1024, whatever the machine's
  // core count adds to the need.
  const Case cases[] = {
      {"cap within the hard limit", "1000", 4096, false},
      {"cap beyond the hard limit", "10000", 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = env_;
    env["KIVARO_MAX_CONNECTIONS"] = c.cap;
    // The soft limit of 256 is below both caps, so the first case stays free of a warning only if
    // the service raises it.
    auto svc = start(env, rlimit{256, c.hard});
    ASSERT_TRUE(waitServing(*svc)) << svc->Stderr();
    svc->Signal(SIGTERM);
    EXPECT_EQ(svc->Wait(30s), 0) << svc->Stderr();
    std::optional<json::object> warning;
    for (const auto& l : jsonLines(svc->Stdout()))
      if (l.at("msg") == "descriptor limit too low for KIVARO_MAX_CONNECTIONS") warning = l;
    ASSERT_EQ(warning.has_value(), c.warned) << svc->Stdout();
    if (!warning) continue;
    EXPECT_EQ(warning->at("level"), "WARN");
    EXPECT_EQ(warning->at("max_connections"), 10000);
    // The hard limit and not the 256 it started with: the comparison is made after raising.
    EXPECT_EQ(warning->at("descriptor_limit"), 1024);
    // Not an exact number, because the need grows with the core count: 32 fixed descriptors, 3 for
    // each event loop and the connection pools come on top of the cap.
    EXPECT_GT(warning->at("descriptors_needed").as_int64(), 10000);
  }
}

// A listener that completes the TCP handshake and then never says a word.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    // Close-on-exec, so that the service started by the test does not inherit the listener.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads back which.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Nothing ever calls accept: the kernel completes handshakes for the backlog, so a client
    // connects and then waits for a reply.
    listen(fd, 16);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd); }
};

TEST_F(Lifecycle, SignalWhileConnectingEndsTheStart) {
  SilentListener silent;
  // The 120 s connect timeout is far beyond the 30 s wait below, so an exit in time can only come
  // from the signal.
  env_["KIVARO_POSTGRES_DSN"] =
      "postgres://u:p@127.0.0.1:" + std::to_string(silent.port) + "/db?connect_timeout=120";
  auto svc = start(env_);
  ASSERT_TRUE(svc->WaitForOutput("starting site"));
  std::this_thread::sleep_for(300ms);  // let it reach the connection attempt
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(30s), 1) << "the start-up ping must give way to the signal";
  const std::string fatal = fatalText(svc->Stderr());
  // The signal may land in either step, so both prefixes are accepted.
  EXPECT_TRUE(fatal.starts_with("\"ping: ") || fatal.starts_with("\"connect: ")) << fatal;
  EXPECT_NE(fatal.find("cancel"), std::string::npos) << fatal;
  // That line is logged only after serving has begun, which this start never reaches.
  EXPECT_EQ(svc->Stdout().find("shutting down"), std::string::npos);
}

TEST_F(Lifecycle, FailuresBeforeServingAreFatal) {
  auto rd = testsupport::TestRedis::Get();
  ASSERT_TRUE(rd);
  // Held open for the whole test, so the service cannot bind it.
  SilentListener busy;
  // Nothing listens on this port, so connections to it are refused.
  const std::string unused = std::to_string(testsupport::FreePort());

  // Each case starts from the valid env_, applies `changes` and then erases `unset`. `fatal` must
  // match the whole error text, quotes included.
  struct Case {
    std::string name;
    Env changes;
    std::vector<std::string> unset;
    std::regex fatal;
    bool started;  // "starting site" was logged
  };
  // The first case breaks three settings and expects all three complaints in one message. It logs
  // nothing because loading the configuration fails before the logger exists.
  const Case cases[] = {
      {"configuration invalid", {{"KIVARO_ENV", "staging"}},
       {"KIVARO_POSTGRES_DSN", "KIVARO_REDIS_PASSWORD"},
       std::regex(R"("KIVARO_POSTGRES_DSN is required; KIVARO_REDIS_PASSWORD is required; )"
                  R"(KIVARO_ENV must be \\"dev\\" or \\"prod\\"")"),
       false},
      {"address in use", {{"KIVARO_HTTP_ADDR", "127.0.0.1:" + std::to_string(busy.port)}}, {},
       std::regex(".*" + std::to_string(busy.port) + ".*"), true},
      {"address malformed", {{"KIVARO_HTTP_ADDR", "no-port-here"}}, {}, std::regex(".+"), true},
      {"connection string unparsable", {{"KIVARO_POSTGRES_DSN", "postgres://[::1"}}, {},
       std::regex(R"("parse dsn: .*")"), true},
      {"postgres unreachable",
       {{"KIVARO_POSTGRES_DSN", "postgres://u:p@127.0.0.1:" + unused + "/db?connect_timeout=5"}}, {},
       std::regex(R"("ping: .*")"), true},
      {"redis wrong password", {{"KIVARO_REDIS_PASSWORD", "wrong"}}, {},
       std::regex(R"("ping: .*")"), true},
      {"redis unreachable", {{"KIVARO_REDIS_ADDR", "127.0.0.1:" + unused}}, {},
       std::regex(R"("ping: .*")"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = env_;
    for (const auto& [k, v] : c.changes) env[k] = v;
    for (const auto& k : c.unset) env.erase(k);
    auto svc = start(env);
    EXPECT_EQ(svc->Wait(60s), 1);
    const std::string fatal = fatalText(svc->Stderr());
    EXPECT_TRUE(std::regex_match(fatal, c.fatal)) << fatal;
    const std::string out = svc->Stdout();
    if (c.started) {
      const auto lines = jsonLines(out);
      // Exactly one line: a failed start logs neither a warning nor "shutting down".
      ASSERT_EQ(lines.size(), 1u) << out;
      EXPECT_EQ(lines[0].at("msg"), "starting site");
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

}  // namespace
}  // namespace kivaro
