// The real `kivaro` binary, run as an operator runs it, against the test PostgreSQL and Redis.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "audit/audit.hpp"
#include "common/encoding.hpp"
#include "seal/sealer.hpp"
#include "session/cookie.hpp"
#include "testhttp/client.hpp"
#include "testsupport/postgres_test.hpp"
#include "testsupport/process.hpp"
#include "testsupport/redis_test.hpp"
#include "testsupport/scratch_database.hpp"

namespace kivaro {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Binary mode keeps the bytes as the child wrote them. A file that can't be opened reads as an
// empty string, with no failure recorded here.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The result of one finished process. Standard output and standard error stay apart because the
// tests check which of the two a message went to.
struct Ran {
  int status = -1;
  std::string out, err;
  // Parses standard output alone, so a warning on standard error doesn't spoil it. Output that
  // isn't JSON records a test failure with the text and gives a null value, which the lookups by
  // key that follow can't use.
  json::value JSON() const {
    json::error_code ec;
    auto v = json::parse(out, ec);
    EXPECT_FALSE(ec) << "not JSON: " << out;
    return v;
  }
};

// The directory is made on the first call and shared by the whole test process; TearDownTestSuite
// removes it. Tests in one process therefore share file names and must run one after another.
std::string tempDir() {
  static const std::string dir = *testsupport::MakeTempDir("kivaro-cli-test");
  return dir;
}

// Starts the binary with exactly `env` and these arguments; stdout and stderr to files.
pid_t spawn(const Env& env, const std::vector<std::string>& args, const std::string& out,
            const std::string& err) {
  // The strings are all in place before their data() pointers are taken, because a growing vector
  // would move them and leave the pointers dangling. The same holds for argCopy. Building this
  // before fork also matters: the child of a process with several threads should make only
  // async-signal-safe calls until execve.
  std::vector<std::string> vars;
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp, argv{const_cast<char*>(KIVARO_BINARY)};
  for (auto& s : vars) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = args;
  for (auto& a : argCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // If the test process dies, the kernel kills the child too, so a service started here isn't
    // left holding its port. The setting survives execve of an ordinary binary.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    // The environment is replaced, not extended: a KIVARO_* variable set in the developer's shell
    // can't reach the binary, and a test that passes an empty Env really runs without settings.
    execve(KIVARO_BINARY, argv.data(), envp.data());
    // Reached only when execve failed. _exit skips the exit handlers and buffered output copied
    // from the test process, and 127 can't be taken for one of the command line's own statuses 0,
    // 1 and 2.
    _exit(127);
  }
  return pid;
}

// Runs the binary to its end and collects what it left. There is no time limit, so the arguments
// must lead to a process that exits by itself; a service meant to stay up goes through spawn and
// Service instead. Files rather than pipes mean that long output can't block the child while the
// parent waits.
Ran runWith(const Env& env, const std::vector<std::string>& args) {
  // These two names are reused by each call and truncated by spawn. A service running beside the
  // commands needs file names of its own, as the tests with a Service give it.
  const std::string out = tempDir() + "/out", err = tempDir() + "/err";
  const pid_t pid = spawn(env, args, out, err);
  int ws = 0;
  waitpid(pid, &ws, 0);
  // A child ended by a signal gets 128 plus the signal number, as in a shell: SIGKILL, 9, gives
  // 137. A crash thus can't pass as the expected failure status 1.
  return {WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws), readFile(out), readFile(err)};
}

// Tests put rows in with RawSQL, run the binary as a separate process against the same database,
// and read the effect back with one() or from the printed output. Several of them write user_id 1
// or name event ids outright, so they need tables that start empty with ids counted from 1.
class CLITest : public testsupport::PostgresTest {
 protected:
  // This hides the base class's static function of the same name, so the base one has to be called
  // by hand. Redis is asked for here, ahead of the tests whose fullEnv needs its address and
  // password.
  static void SetUpTestSuite() {
    PostgresTest::SetUpTestSuite();
    (void)testsupport::TestRedis::Get();
  }
  static void TearDownTestSuite() {
    testsupport::RemoveTree(tempDir());
    PostgresTest::TearDownTestSuite();
  }

  // Only what the database commands need, as the issue says they need.
  Env dbEnv() const { return {{"KIVARO_POSTGRES_DSN", dsn()}}; }
  // The settings for the service itself and for `check`. The session key of 32 'k' characters is
  // repeated where a test signs a cookie or makes a Sealer, so a change here must be made there
  // too. The port comes from the caller, who also needs it to reach the service.
  Env fullEnv(int port) const {
    auto rd = testsupport::TestRedis::Get();
    return {{"KIVARO_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
            {"KIVARO_POSTGRES_DSN", dsn()},
            {"KIVARO_REDIS_ADDR", (*rd)->addr()},
            {"KIVARO_REDIS_PASSWORD", (*rd)->password()},
            {"KIVARO_SESSION_HMAC_KEY", std::string(32, 'k')},
            {"KIVARO_ALLOWED_ORIGINS", "https://gate.example"},
            {"KIVARO_WEBAUTHN_RP_ORIGINS", "https://gate.example,https://other.example"},
            {"KIVARO_CONTENT_DIR", tempDir()}};
  }
  Ran run(const std::vector<std::string>& args) const { return runWith(dbEnv(), args); }

  // Gives the first column of the first row as text, so counts are compared as strings such as
  // "1". An SQL null becomes "NULL"; a failed query or an empty result records a failure and gives
  // an empty string. Queries cast booleans with ::text because PostgreSQL then writes "true"
  // rather than "t".
  static std::string one(std::string_view sql) {
    auto row = pool().QueryRow(sql);
    EXPECT_TRUE(row && *row) << sql;
    if (!row || !*row) return {};
    return (*row)->IsNull(0) ? "NULL" : *(*row)->Text(0);
  }

  // An active account with a passkey, the player role and one live session; answers its id.
  static std::int64_t activeUser(std::string_view email, std::string_view name, std::string_view sid) {
    // The values are pasted into the SQL text, so they must not contain a single quote. The handle
    // is the bytes of the name, not a random value, so accounts in one test need different names.
    const std::string e(email), n(name), s(sid);
    EXPECT_TRUE(RawSQL(
        "INSERT INTO users (email, username, username_ci, webauthn_handle, status, last_login_at) "
        "VALUES ('" + e + "', '" + n + "', lower('" + n + "'), gen_random_bytes_or('" + n + "'), "
        "'active', now())"));
    const auto id = std::stoll(one("SELECT id FROM users WHERE email = '" + e + "'"));
    // Role 1 is the player role, as the `user show` test confirms. Each call also adds one session
    // and one login_finish event, which the tests that count sessions or audit events have to
    // include in their totals.
    EXPECT_TRUE(RawSQL(
        "INSERT INTO user_roles VALUES (" + std::to_string(id) + ", 1);"
        "INSERT INTO webauthn_credentials (id, user_id, public_key, attestation_type, "
        "attestation_format, name, last_used_at) VALUES ('\\x0102', " + std::to_string(id) +
        ", '\\x00', 'none', 'none', 'Work laptop', now());"
        "INSERT INTO sessions (id, user_id, created_at, expires_at, ip, user_agent) VALUES ('" + s +
        "', " + std::to_string(id) + ", now(), now() + interval '1 day', '192.0.2.7', 'Firefox');"
        "INSERT INTO auth_events (user_id, type, ok, detail) VALUES (" + std::to_string(id) +
        ", 'login_finish', true, 'session issued')"));
    return id;
  }

  // The function is made again before each test, hence CREATE OR REPLACE. It has to exist before
  // activeUser is called, whose INSERT uses it.
  void SetUp() override {
    PostgresTest::SetUp();
    // A handle unique per name, without pgcrypto.
    ASSERT_TRUE(RawSQL("CREATE OR REPLACE FUNCTION gen_random_bytes_or(t text) RETURNS bytea "
                       "LANGUAGE sql AS $$ SELECT convert_to(t, 'UTF8') $$"));
  }
};

// Four invitations are made, each finding the origin of its link in a different way, and then the
// first token is followed through list and revoke. The later counts rest on this: four in all,
// three open once Ada's is revoked.
TEST_F(CLITest, InviteCreateListRevoke) {
  Env withOrigins = dbEnv();
  // The space after the comma is deliberate, as are the spaces and capitals in the address below.
  // The address is stored trimmed and in lower case, while the username keeps its capital.
  withOrigins["KIVARO_WEBAUTHN_RP_ORIGINS"] = "https://gate.example, https://other.example";
  auto made = runWith(withOrigins, {"invite", "create", "--email", "  Ada@Example.ORG ", "--username", "Ada",
                   "--expires", "2d", "--json"});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto obj = made.JSON().as_object();
  const std::string token(obj.at("token").as_string());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(obj.at("url").as_string(), "https://gate.example/register?token=" + token)
      << "the first of KIVARO_WEBAUTHN_RP_ORIGINS; " << made.out;
  EXPECT_EQ(obj.at("email").as_string(), "ada@example.org");
  // An invitation of 2d has 48 hours to run; asking for more than 47 leaves an hour for a slow
  // test and still tells it from a shorter default.
  EXPECT_EQ(one("SELECT email || ' ' || username || ' ' || (expires_at - now() > interval '47 hours')::text "
                "FROM registration_invites"),
            "ada@example.org Ada true");

  // Without the origins setting the default origin is used; --url wins over both.
  auto plain = runWith({{"KIVARO_POSTGRES_DSN", dsn()}},
                       {"invite", "create", "--email", "bo@example.org", "--username", "bob"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(plain.out.starts_with("http://localhost:8080/register?token=")) << plain.out;
  // The slash at the end of --url must not double in the link, and the warning shows the origin
  // without it. The list in brackets is the default origin, because run() sets no origins.
  auto withURL = run({"invite", "create", "--email", "cy@example.org", "--username", "cyd", "--url",
                      "https://x.example/"});
  EXPECT_TRUE(withURL.out.starts_with("https://x.example/register?token=")) << withURL.out;
  EXPECT_NE(withURL.err.find("warning: https://x.example is not one of KIVARO_WEBAUTHN_RP_ORIGINS "
                             "(http://localhost:8080); the link will not work there"),
            std::string::npos)
      << withURL.err;
  // This is the second origin in the list, so the check has to look at the whole list and not just
  // at the one used for links by default.
  auto atOrigin = runWith(withOrigins, {"invite", "create", "--email", "di@example.org", "--username",
                                        "dia", "--url", "https://other.example/"});
  ASSERT_EQ(atOrigin.status, 0) << atOrigin.err;
  EXPECT_EQ(atOrigin.err, "") << "an origin of the service needs no warning";

  auto list = run({"invite", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("TOKEN"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("ada@example.org"), std::string::npos) << list.out;

  auto revoked = run({"invite", "revoke", token});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  // Revoking moves the expiry to now and keeps the row. That is why the invitation leaves the open
  // list below but is still counted with --all.
  EXPECT_EQ(one("SELECT (expires_at <= now())::text FROM registration_invites WHERE email = 'ada@example.org'"),
            "true");
  auto open = run({"invite", "list", "--json"}).JSON().as_object().at("invites").as_array();
  EXPECT_EQ(open.size(), 3u) << "the revoked one is no longer open";
  auto all = run({"invite", "list", "--all", "--json"}).JSON().as_object().at("invites").as_array();
  EXPECT_EQ(all.size(), 4u);

  // A second revoke is refused with status 1, and its message differs from the one for an unknown
  // token, so the operator can tell a spent token from a mistyped one.
  auto again = run({"invite", "revoke", token});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("expired already"), std::string::npos) << again.err;
  auto unknown = run({"invite", "revoke", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no invitation"), std::string::npos) << unknown.err;
}

// Refused before anything is written, with a message that says why, on standard error.
TEST_F(CLITest, RefusalsExitOneAndChangeNothing) {
  activeUser("taken@example.org", "Taken", "s1");
  // The editor role needs a holder for the `role delete editor` case below; without one, that
  // command would succeed and break the test.
  ASSERT_TRUE(RawSQL("INSERT INTO roles (name) VALUES ('editor');"
                     "INSERT INTO user_roles SELECT u.id, r.id FROM users u, roles r WHERE r.name = 'editor'"));
  // A snapshot of what the refused commands could have changed: invitations, role assignments,
  // account statuses and revoked sessions. With this seed it reads "0/2/active/0", the 2 being
  // Ada's fellow account Taken with player and editor.
  const std::string before = one(
      "SELECT (SELECT count(*) FROM registration_invites) || '/' || (SELECT count(*) FROM user_roles) "
      "|| '/' || (SELECT string_agg(status, ',') FROM users) || '/' || "
      "(SELECT count(*) FROM sessions WHERE revoked)");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"invite", "create", "--email", "not-an-address", "--username", "ada"}, "e-mail address is not valid"},
      {{"invite", "create", "--email", "a@b@example.org", "--username", "ada"}, "e-mail address is not valid"},
      {{"invite", "create", "--email", "a b@example.org", "--username", "ada"}, "e-mail address is not valid"},
      {{"invite", "create", "--email", "ada@example.org", "--username", "Admin"}, "username is reserved"},
      {{"invite", "create", "--email", "ada@example.org", "--username", "a!"}, "username must be 3-20"},
      {{"invite", "create", "--email", "ada@example.org", "--username", "-ada"}, "must start with a letter"},
      {{"invite", "create", "--email", "TAKEN@example.org", "--username", "ada"}, "already exists"},
      {{"invite", "create", "--email", "ada@example.org", "--username", "taken"}, "username is taken"},
      {{"invite", "create", "--email", "ada,eve@example.org", "--username", "ada"}, "e-mail address is not valid"},
      {{"invite", "create", "--email", "eve <ada@example.org>", "--username", "ada"}, "e-mail address is not valid"},
      {{"invite", "create", "--email", "ada@example.org", "--username", "ada", "--url", "javascript:alert(1)//"},
       "--url must be an http:// or https:// address"},
      {{"invite", "create", "--email", "ada@example.org", "--username", "ada", "--url", "https://"},
       "--url must be an http:// or https:// address"},
      {{"user", "recover", "taken@example.org", "--url", "ftp://gate.example"},
       "--url must be an http:// or https:// address"},
      {{"user", "recover", "taken@example.org", "--url", "gate.example"},
       "--url must be an http:// or https:// address"},
      {{"user", "show", "nobody@example.org"}, "no account with this address"},
      {{"user", "disable", "nobody@example.org"}, "no account with this address"},
      {{"user", "enable", "nobody@example.org"}, "no account with this address"},
      {{"role", "grant", "nobody@example.org", "editor"}, "no account with this address"},
      {{"role", "grant", "taken@example.org", "wizard"}, "no role named wizard"},
      {{"role", "revoke", "taken@example.org", "wizard"}, "no role named wizard"},
      {{"role", "delete", "wizard"}, "no role named wizard"},
      {{"role", "delete", "editor"}, "accounts hold the role editor"},
      {{"role", "create", "ops,admin"}, "a role name is 1-64 letters"},
      {{"role", "create", "two words"}, "a role name is 1-64 letters"},
      {{"session", "revoke", "--email", "nobody@example.org"}, "no account with this address"},
      {{"session", "list", "--email", "nobody@example.org"}, "no account with this address"},
      {{"audit", "--email", "nobody@example.org"}, "no account with this address"},
  };
  for (const auto& c : cases) {
    // The trace reads the first three arguments without a check, so a new case needs at least
    // three; only the fourth is optional.
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + (c.args.size() > 3 ? c.args[3] : ""));
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    // Standard output must stay empty on a refusal, so that a script reading it never takes an
    // error for a result.
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The query repeats the one behind `before` and has to stay the same as that one, or the
  // comparison means nothing.
  EXPECT_EQ(one("SELECT (SELECT count(*) FROM registration_invites) || '/' || (SELECT count(*) FROM "
                "user_roles) || '/' || (SELECT string_agg(status, ',') FROM users) || '/' || "
                "(SELECT count(*) FROM sessions WHERE revoked)"),
            before);
}

TEST_F(CLITest, UsageErrorsExitTwo) {
  // These are refused while the arguments are parsed, which gives status 2, unlike the refusals
  // above that need the command to run and give 1. "soon" and "-1d" fail as ages, and a bare
  // `invite` fails because Run requires a sub-command of each group except audit.
  const std::vector<std::vector<std::string>> cases = {
      {"invite"},                                         // a group without its command
      {"invite", "create", "--email", "a@example.org"},   // a required option missing
      {"invite", "create", "--email", "a@example.org", "--username", "ada", "--expires", "soon"},
      {"purge", "--sessions-older-than", "-1d"},
      {"audit", "--limit", "0"},
      {"frobnicate"},
      {"user", "show"},
      {"user", "list", "--status", "bogus"},
      {"role", "create"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  // Asking for help also leaves the parser through an exception, but Run handles it apart from the
  // usage errors: the text goes to standard output with status 0.
  auto help = run({"user", "disable", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("EMAIL"), std::string::npos) << help.out;
  auto version = run({"version", "--json"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.JSON().as_object().contains("version"));
}

TEST_F(CLITest, UserListShowRolesAndSessions) {
  const auto id = activeUser("ada@example.org", "Ada", "s-ada");
  // Pat is inserted without a status and comes out as pending, the column's default, so the filter
  // below has exactly one account to find. The handle is written by hand, since Pat doesn't come
  // from activeUser.
  ASSERT_TRUE(RawSQL("INSERT INTO users (email, username, username_ci, webauthn_handle) "
                     "VALUES ('pat@example.org', 'Pat', 'pat', '\\x02');"
                     "INSERT INTO roles (name) VALUES ('editor')"));

  auto list = run({"user", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("ada@example.org"), std::string::npos) << list.out;
  auto pending = run({"user", "list", "--status", "pending", "--json"}).JSON().as_object();
  ASSERT_EQ(pending.at("users").as_array().size(), 1u);
  EXPECT_EQ(pending.at("users").as_array()[0].as_object().at("email").as_string(), "pat@example.org");

  // The address is typed with capitals while the row holds it in lower case, so the lookup has to
  // fold it first.
  auto show = run({"user", "show", "ADA@example.org", "--json"});
  ASSERT_EQ(show.status, 0) << show.err;
  const auto u = show.JSON().as_object();
  EXPECT_EQ(u.at("id").as_int64(), id);
  EXPECT_EQ(u.at("status").as_string(), "active");
  EXPECT_EQ(u.at("roles").as_array(), json::array({"player"}));
  EXPECT_EQ(u.at("passkeys").as_array()[0].as_object().at("name").as_string(), "Work laptop");
  // The stored id is the two bytes 01 02. In base64url their 16 bits split into 000000, 010000 and
  // 0010 filled up to 001000, which are A, Q and I; the padding is left off.
  EXPECT_EQ(u.at("passkeys").as_array()[0].as_object().at("id").as_string(), "AQI");
  EXPECT_EQ(u.at("sessions").as_array()[0].as_object().at("ip").as_string(), "192.0.2.7");
  EXPECT_FALSE(u.at("sessions").as_array()[0].as_object().contains("id")) << "never the session id";
  EXPECT_EQ(u.at("audit").as_array()[0].as_object().at("type").as_string(), "login_finish");
  EXPECT_FALSE(u.at("totp").as_object().at("verified").as_bool());
  EXPECT_FALSE(u.at("last_login_at").is_null());
  auto text = run({"user", "show", "ada@example.org"});
  EXPECT_NE(text.out.find("Work laptop"), std::string::npos) << text.out;
  // The table must not show the session id either. "s-ada" occurs nowhere else in the seeded data,
  // so finding it could only mean that the id was printed.
  EXPECT_EQ(text.out.find("s-ada"), std::string::npos) << text.out;

  auto grant = run({"role", "grant", "ada@example.org", "editor"});
  ASSERT_EQ(grant.status, 0) << grant.err;
  // Granting a role twice is no error: the command succeeds and reports that nothing changed, so a
  // script can repeat it.
  auto twice = run({"role", "grant", "ada@example.org", "editor", "--json"}).JSON().as_object();
  EXPECT_FALSE(twice.at("changed").as_bool());
  auto roles = run({"role", "list", "--json"}).JSON().as_object().at("roles").as_array();
  // The arrays are compared in order, so this also checks that roles are sorted by name. The order
  // of the keys inside an object doesn't matter to the comparison.
  EXPECT_EQ(roles, json::parse(R"([{"members":1,"name":"editor"},{"members":1,"name":"player"}])"));
  auto revoke = run({"role", "revoke", "ada@example.org", "editor", "--json"}).JSON().as_object();
  EXPECT_TRUE(revoke.at("changed").as_bool());
  // One row is left, the player role: revoking took away the named role and nothing else.
  EXPECT_EQ(one("SELECT count(*) FROM user_roles"), "1");

  auto sessions = run({"session", "list", "--email", "ada@example.org", "--json"}).JSON().as_object();
  EXPECT_EQ(sessions.at("sessions").as_array().size(), 1u);
  auto ended = run({"session", "revoke", "--email", "ada@example.org", "--json"});
  ASSERT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ended.JSON().as_object().at("revoked").as_int64(), 1);
  // Ending a session marks its row and doesn't delete it. The list below leaves it out all the
  // same, and the row stays until a purge.
  EXPECT_EQ(one("SELECT revoked::text FROM sessions WHERE id = 's-ada'"), "true");
  EXPECT_EQ(run({"session", "list", "--email", "ada@example.org"}).out.find("192.0.2.7"), std::string::npos);
}

// Code sign-in locked by wrong codes in a row: show says so, unlock clears the count once.
TEST_F(CLITest, UserShowTellsAndUnlockClearsACodeSignInLock) {
  const auto id = activeUser("ada@example.org", "Ada", "s-ada");
  // Fifty wrong codes is where the lock begins: 50 here reads as locked, and 49 further down does
  // not. A change of the limit has to move both numbers and the text expected below.
  ASSERT_TRUE(RawSQL("INSERT INTO totp_secrets (user_id, secret, verified, failures) VALUES (" +
                     std::to_string(id) + ", 'sealed', true, 50)"));
  auto show = run({"user", "show", "ada@example.org", "--json"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.JSON().as_object().at("totp"),
            json::parse(R"({"locked":true,"verified":true,"wrong_codes":50})"));
  auto text = run({"user", "show", "ada@example.org"});
  EXPECT_NE(text.out.find("authenticator:  verified; code sign-in locked after 50 wrong codes in a "
                          "row (kivaro user unlock)\n"),
            std::string::npos)
      << text.out;

  // The address is typed in capitals again but reported as it is stored. Unlocking sets the count
  // to 0 and leaves the secret verified, so the same authenticator works on.
  auto unlocked = run({"user", "unlock", "ADA@example.org", "--json"});
  ASSERT_EQ(unlocked.status, 0) << unlocked.err;
  EXPECT_EQ(unlocked.JSON(), json::parse(R"({"changed":true,"email":"ada@example.org"})"));
  EXPECT_EQ(one("SELECT failures FROM totp_secrets"), "0");
  EXPECT_EQ(run({"user", "show", "ada@example.org", "--json"}).JSON().as_object().at("totp"),
            json::parse(R"({"locked":false,"verified":true,"wrong_codes":0})"));
  // With the count already 0 the command still exits 0, and its wording tells the operator that
  // there was nothing to clear.
  auto again = run({"user", "unlock", "ada@example.org"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "ada@example.org has no wrong codes counted; nothing changed\n");

  // Fewer than the limit is shown, not called a lock; an account without an app has none.
  ASSERT_TRUE(RawSQL("UPDATE totp_secrets SET failures = 49"));
  EXPECT_EQ(run({"user", "show", "ada@example.org", "--json"}).JSON().as_object().at("totp"),
            json::parse(R"({"locked":false,"verified":true,"wrong_codes":49})"));
  activeUser("bo@example.org", "Bo", "s-bo");
  EXPECT_EQ(run({"user", "show", "bo@example.org", "--json"}).JSON().as_object().at("totp"),
            json::parse(R"({"locked":false,"verified":false,"wrong_codes":0})"));
  auto unknown = run({"user", "unlock", "nobody@example.org"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no account with this address"), std::string::npos) << unknown.err;
}

TEST_F(CLITest, AuditFiltersNewestFirst) {
  activeUser("ada@example.org", "Ada", "s-ada");
  // Together with activeUser's login_finish there are three events. The one dated a second ahead
  // sorts before login_finish, whose time is that of its insert, so the order is sure: newest,
  // login_finish, old. The number 1 is Ada's id as the first account.
  ASSERT_TRUE(RawSQL(
      "INSERT INTO auth_events (user_id, type, ok, detail, created_at) VALUES "
      "(NULL, 'login_begin', false, 'old', now() - interval '3 days'), "
      "(1, 'register_finish', true, 'newest', now() + interval '1 second')"));
  auto all = run({"audit", "--json"}).JSON().as_object().at("events").as_array();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].as_object().at("detail").as_string(), "newest");
  EXPECT_EQ(all[0].as_object().at("email").as_string(), "ada@example.org");
  EXPECT_TRUE(all[2].as_object().at("user_id").is_null());
  // The cut at one day drops the event from three days ago and keeps the other two.
  EXPECT_EQ(run({"audit", "--since", "1d", "--json"}).JSON().as_object().at("events").as_array().size(), 2u);
  EXPECT_EQ(run({"audit", "--type", "login_finish", "--json"}).JSON().as_object().at("events").as_array().size(), 1u);
  // Two events belong to Ada. Getting "newest" with a limit of 1 shows that the limit is applied
  // after sorting, not to whichever rows come first.
  EXPECT_EQ(run({"audit", "--email", "ada@example.org", "--limit", "1", "--json"})
                .JSON().as_object().at("events").as_array()[0].as_object().at("detail").as_string(),
            "newest");
  auto table = run({"audit"});
  EXPECT_NE(table.out.find("register_finish"), std::string::npos) << table.out;
}

TEST_F(CLITest, PurgeDryRunCountsThenDeletesOnlyWhatIsPastItsAge) {
  activeUser("ada@example.org", "Ada", "live");
  // The rows lie on both sides of the age limits. old-revoked doesn't expire until tomorrow, so
  // only its creation 40 days ago makes it old; recently-expired ended 5 days ago, which is within
  // the default age but beyond the 1d used later. For the invitations, used and unused ones each
  // have a row to keep and, apart from that, one to delete.
  ASSERT_TRUE(RawSQL(
      "INSERT INTO sessions (id, user_id, created_at, expires_at, revoked) VALUES "
      "('old-expired', 1, now() - interval '60 days', now() - interval '40 days', false), "
      "('old-revoked', 1, now() - interval '40 days', now() + interval '1 day', true), "
      "('new-revoked', 1, now() - interval '12 hours', now() + interval '1 day', true), "
      "('recently-expired', 1, now() - interval '20 days', now() - interval '5 days', false);"
      "INSERT INTO registration_invites (token, email, username, created_at, expires_at, consumed_at) VALUES "
      "('used-long-ago', 'a@x.org', 'aaa', now() - interval '90 days', now() - interval '80 days', now() - interval '89 days'), "
      "('expired-long-ago', 'b@x.org', 'bbb', now() - interval '90 days', now() - interval '60 days', NULL), "
      "('used-lately', 'c@x.org', 'ccc', now() - interval '2 days', now() + interval '5 days', now() - interval '1 day'), "
      "('open', 'd@x.org', 'ddd', now(), now() + interval '7 days', NULL);"
      "INSERT INTO auth_events (type, ok, created_at) VALUES ('login_begin', true, now() - interval '400 days')"));
  // The sessions are activeUser's plus the four above, the invitations are the four above, and the
  // events are activeUser's plus the old one: "5/4/2".
  const auto counts = [] {
    return one("SELECT (SELECT count(*) FROM sessions) || '/' || (SELECT count(*) FROM "
               "registration_invites) || '/' || (SELECT count(*) FROM auth_events)");
  };
  ASSERT_EQ(counts(), "5/4/2");
  auto dry = run({"purge", "--dry-run", "--json"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // Under the default ages two sessions go, old-expired and old-revoked, with the two invitations
  // from long ago and the event of 400 days. The same count without --dry-run would delete them.
  EXPECT_EQ(dry.JSON(), json::parse(R"({"audit_events":1,"dry_run":true,"invites":2,"sessions":2})"));
  EXPECT_EQ(counts(), "5/4/2") << "a dry run deletes nothing";
  auto text = run({"purge", "--dry-run"});
  EXPECT_NE(text.out.find("WOULD DELETE"), std::string::npos) << text.out;

  auto real = run({"purge", "--sessions-older-than", "1d", "--json"});
  ASSERT_EQ(real.status, 0) << real.err;
  // The shorter age adds recently-expired, so sessions rise from 2 to 3. new-revoked is only 12
  // hours old and stays, though it is revoked. Invitations and events keep their own ages and
  // their counts don't move.
  EXPECT_EQ(real.JSON(), json::parse(R"({"audit_events":1,"dry_run":false,"invites":2,"sessions":3})"));
  EXPECT_EQ(one("SELECT string_agg(id, ',' ORDER BY id) FROM sessions"), "live,new-revoked");
  EXPECT_EQ(one("SELECT string_agg(token, ',' ORDER BY token) FROM registration_invites"), "open,used-lately");
}

// Runs the service; the result answers 200 on /healthz once it is up.
struct Service {
  // The value -1 stands for no process, and it is also what fork gives on failure. The
  // destructor's test for a positive pid is essential: kill with -1 would signal all processes the
  // user may signal.
  pid_t pid = -1;
  std::string err;
  // An ASSERT that fails returns from the test at once, and this still stops the service. SIGKILL
  // can't be caught or ignored, so the wait that follows ends, and it keeps the child from staying
  // behind as a zombie.
  ~Service() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(CLITest, DisableCutsALiveSessionAtOnceAndEnableRestores) {
  activeUser("ada@example.org", "Ada", std::string(64, 'a'));
  const int port = testsupport::FreePort();
  Service svc;
  svc.err = tempDir() + "/serve.err";
  // The service writes to files of its own, because the commands run beside it and truncate /out
  // and /err each time.
  svc.pid = spawn(fullEnv(port), {"serve"}, tempDir() + "/serve.out", svc.err);
  bool up = false;
  // Waits for the service for up to 200 pauses of 50 ms, about 10 seconds, plus the time of the
  // requests. The loop ends with the first 200, and a service that never comes up shows its
  // standard error in the failure below.
  for (int i = 0; i < 200 && !up; ++i) {
    auto r = testhttp::Get(static_cast<unsigned short>(port), "/healthz");
    up = r && r->status == 200;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << readFile(svc.err);
  // The cookie carries the id of the session seeded above, signed with the same 32 'k' characters
  // that fullEnv gives the service.
  const testhttp::Fields cookie{
      {"Cookie", "sid=" + session::CookieValue(std::string(64, 'a'), std::string(32, 'k'))}};
  // This first 200 proves that the cookie is good, so the 401 later can only come from disabling
  // the account. It also lets the service see the session once, so that nothing it may remember
  // from this request can outlast the change.
  auto before = testhttp::Get(static_cast<unsigned short>(port), "/whoami", cookie);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 200) << before->body;

  // An invitation still open for the same address would be a way back in; disabling has to close
  // it as well, which the count revoked_invites shows.
  ASSERT_TRUE(RawSQL("INSERT INTO registration_invites (token, email, username, expires_at) VALUES "
                     "('still-open', 'ada@example.org', 'Ada', now() + interval '1 day')"));
  auto off = run({"user", "disable", "ada@example.org", "--json"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.JSON(), json::parse(R"({"email":"ada@example.org","revoked_invites":1,"revoked_sessions":1,"status":"disabled"})"));
  EXPECT_EQ(one("SELECT status FROM users WHERE email = 'ada@example.org'"), "disabled");
  // There is no pause after the command: the service, a process of its own, has to refuse the very
  // next request.
  auto after = testhttp::Get(static_cast<unsigned short>(port), "/whoami", cookie);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401) << after->body;

  auto on = run({"user", "enable", "ada@example.org", "--json"});
  ASSERT_EQ(on.status, 0) << on.err;
  // Enabling works out the status instead of always answering active: Ada has a passkey, while Pat
  // below has none and goes back to pending.
  EXPECT_EQ(on.JSON().as_object().at("status").as_string(), "active") << "it has a passkey";
  // One that never finished enrolling goes back to pending, not active.
  ASSERT_TRUE(RawSQL("INSERT INTO users (email, username, username_ci, webauthn_handle, status) "
                     "VALUES ('pat@example.org', 'Pat', 'pat', '\\x02', 'disabled')"));
  EXPECT_EQ(run({"user", "enable", "pat@example.org", "--json"}).JSON().as_object().at("status").as_string(),
            "pending");
}

TEST_F(CLITest, RoleCreateThenDeleteOnlyWhenNobodyHoldsItUnlessForced) {
  activeUser("ada@example.org", "Ada", "s-ada");
  auto made = run({"role", "create", "editor", "--json"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(made.JSON().as_object().at("changed").as_bool());
  auto twice = run({"role", "create", "editor"});
  EXPECT_EQ(twice.status, 0) << twice.err;
  EXPECT_NE(twice.out.find("exists already"), std::string::npos) << twice.out;
  ASSERT_EQ(run({"role", "grant", "ada@example.org", "editor"}).status, 0);

  // Ada holds the role by now, so deleting it is refused, and the message names the option that
  // would go through with it.
  auto held = run({"role", "delete", "editor"});
  EXPECT_EQ(held.status, 1);
  EXPECT_NE(held.err.find("--force"), std::string::npos) << held.err;
  EXPECT_EQ(one("SELECT count(*) FROM roles WHERE name = 'editor'"), "1");

  auto forced = run({"role", "delete", "editor", "--force", "--json"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.JSON().as_object().at("revoked").as_int64(), 1);
  EXPECT_EQ(one("SELECT count(*) FROM roles WHERE name = 'editor'"), "0");
  EXPECT_EQ(one("SELECT string_agg(r.name, ',') FROM user_roles ur JOIN roles r ON r.id = ur.role_id"),
            "player")
      << "only the deleted role's assignments go";
  // The query above joins roles and would hide an assignment whose role is gone, so the bare rows
  // are counted as well.
  EXPECT_EQ(one("SELECT count(*) FROM user_roles"), "1") << "no assignment left pointing nowhere";

  ASSERT_EQ(run({"role", "create", "viewer"}).status, 0);
  auto unheld = run({"role", "delete", "viewer"});
  EXPECT_EQ(unheld.status, 0) << unheld.err;
  // A role that the service doesn't hand out itself is deleted without a warning, in contrast to
  // player below.
  EXPECT_EQ(unheld.err, "");

  // The service's own role: deleting it is allowed, and says what it costs.
  auto player = run({"role", "delete", "player", "--force"});
  EXPECT_EQ(player.status, 0) << player.err;
  EXPECT_NE(player.err.find("warning: the service gives the role player"), std::string::npos) << player.err;
  // No role is left: editor, viewer and player were each deleted in turn. Ada still held player,
  // which is why that needed --force.
  EXPECT_EQ(one("SELECT count(*) FROM roles"), "0");
}

// A User-Agent is whatever the browser sent; printed raw it would drive the operator's terminal.
TEST_F(CLITest, TablesEscapeControlsAndBidiOverridesJSONStaysExact) {
  const auto id = activeUser("ada@example.org", "Ada", "s-ada");
  // ESC ] title BEL, CSI as the one-character C1 control, a right-to-left override and an
  // isolate, a backslash; and a passkey named with a newline.
  ASSERT_TRUE(RawSQL("UPDATE sessions SET user_agent = 'Mozilla' || chr(27) || ']0;pwned' || "
                     "chr(7) || ' ' || chr(155) || '31m ' || chr(8238) || 'txt.exe' || chr(8294) || "
                     "' a\\b';"
                     "UPDATE webauthn_credentials SET name = 'Work' || chr(10) || 'laptop'"));
  // Read back from the database, so the comparison with the JSON output uses the exact stored
  // text.
  const std::string ua = one("SELECT user_agent FROM sessions");
  const std::string escaped = "Mozilla\\x1b]0;pwned\\a \\u009b31m \\u202etxt.exe\\u2066 a\\\\b";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"user", "show", "ada@example.org"},
        std::vector<std::string>{"session", "list", "--email", "ada@example.org"}}) {
    SCOPED_TRACE(args[0]);
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(escaped), std::string::npos) << r.out;
    // The same characters as raw bytes; U+009B is c2 9b in UTF-8, and the last two take three
    // bytes each. A failure prints the output through PrintToString, so the test log doesn't carry
    // the control characters either.
    for (std::string_view raw : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6"})
      EXPECT_EQ(r.out.find(raw), std::string::npos) << testing::PrintToString(r.out);
  }
  // A raw newline in a name would break its row in two, so it is shown as a backslash and an n.
  EXPECT_NE(run({"user", "show", "ada@example.org"}).out.find("Work\\nlaptop"), std::string::npos);

  const auto show = run({"user", "show", "ada@example.org", "--json"}).JSON().as_object();
  EXPECT_EQ(show.at("id").as_int64(), id);
  // The comparison is made after parsing, so how JSON escapes these characters doesn't matter,
  // only that the value comes back unchanged.
  EXPECT_EQ(show.at("sessions").as_array()[0].as_object().at("user_agent").as_string(), ua);
  EXPECT_EQ(show.at("passkeys").as_array()[0].as_object().at("name").as_string(), "Work\nlaptop");
  const auto list = run({"session", "list", "--email", "ada@example.org", "--json"}).JSON().as_object();
  EXPECT_EQ(list.at("sessions").as_array()[0].as_object().at("user_agent").as_string(), ua);
}

// The link goes through the registration page like an invitation's, marked as a recovery.
TEST_F(CLITest, UserRecoverPrintsALinkForAnExistingAccount) {
  activeUser("ada@example.org", "Ada", std::string(64, 'a'));
  auto made = run({"user", "recover", " ADA@example.org", "--expires", "2h", "--json"});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto obj = made.JSON().as_object();
  const std::string token(obj.at("token").as_string());
  EXPECT_EQ(obj.at("url").as_string(), "http://localhost:8080/register?token=" + token)
      << "the default origin, as for invitations";
  EXPECT_EQ(obj.at("purpose").as_string(), "recover");
  // The lower bound allows a minute for the test to get here; the upper one holds because time has
  // only passed since the link was made. The username is the account's own, as the command was
  // given none.
  EXPECT_EQ(one("SELECT email || ' ' || username || ' ' || purpose || ' ' || "
                "(expires_at - now() BETWEEN interval '119 minutes' AND interval '2 hours')::text "
                "FROM registration_invites"),
            "ada@example.org Ada recover true");
  auto text = run({"user", "recover", "ada@example.org", "--url", "https://gate.example/"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.err.find("warning: https://gate.example is not one of KIVARO_WEBAUTHN_RP_ORIGINS"),
            std::string::npos)
      << text.err;
  EXPECT_TRUE(text.out.starts_with("https://gate.example/register?token=")) << text.out;
  // The newest row is the link made without --expires. More than 23 hours left fits the default of
  // one day and rules out the 2h of the first link.
  EXPECT_EQ(one("SELECT (expires_at - now() > interval '23 hours')::text FROM registration_invites "
                "ORDER BY created_at DESC LIMIT 1"),
            "true")
      << "a day unless told";
  auto listed = run({"invite", "list"});
  EXPECT_NE(listed.out.find("recover"), std::string::npos) << listed.out;

  // A disabled account still gets a link, but the output has to say that using it won't enable the
  // account.
  ASSERT_TRUE(RawSQL("UPDATE users SET status = 'disabled'"));
  auto disabled = run({"user", "recover", "ada@example.org"});
  ASSERT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_NE(disabled.out.find("stays disabled"), std::string::npos) << disabled.out;

  ASSERT_TRUE(RawSQL("INSERT INTO users (email, username, username_ci, webauthn_handle) "
                     "VALUES ('pat@example.org', 'Pat', 'pat', '\\x02')"));
  for (const auto& [email, why] : {std::pair{"nobody@example.org", "no account"},
                                   std::pair{"pat@example.org", "not finished registering"}}) {
    auto r = run({"user", "recover", email});
    EXPECT_EQ(r.status, 1) << email;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  }
  // Three links were made: the first, the one with --url and the one for the disabled account.
  EXPECT_EQ(one("SELECT count(*) FROM registration_invites"), "3") << "the refusals made none";
}

TEST_F(CLITest, MigrateThenServiceStartsOnlyOnACurrentSchema) {
  // The test needs an old schema, so it works in a database of its own and leaves the shared one
  // alone. The order is fixed: refusal on the old schema, migration, a second migration that finds
  // nothing, and then a start.
  auto db = testsupport::ScratchDatabase::New();
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->RawSQL(readFile(std::string(KIVARO_SOURCE_DIR) +
                                     "/src/schema/testdata/schema_first_release.sql")));
  ASSERT_TRUE((*db)->RawSQL("INSERT INTO users (email, username, username_ci, webauthn_handle) "
                            "VALUES ('a@example.org', 'Ada', 'ada', '\\x01')"));
  const int port = testsupport::FreePort();
  // Everything the service needs is set, with just the DSN pointed at the scratch database, so the
  // schema is the only reason left for a refusal.
  Env env = fullEnv(port);
  env["KIVARO_POSTGRES_DSN"] = (*db)->dsn();

  // The previous release's schema: the service refuses to start, and says what to do.
  auto refused = runWith(env, {});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("schema is out of date: run kivaro migrate"), std::string::npos) << refused.err;
  auto commands = runWith(env, {"user", "list"});
  EXPECT_EQ(commands.status, 1);
  EXPECT_NE(commands.err.find("run kivaro migrate"), std::string::npos) << commands.err;
  auto check = runWith(env, {"check"});
  // `check` puts its findings on standard output even when one of them fails, and tells the
  // failure by its status. The finding names a column, so the operator sees what is behind.
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("schema: schema is out of date"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("webauthn_credentials.name"), std::string::npos) << check.out;

  auto migrated = runWith(env, {"migrate"});
  ASSERT_EQ(migrated.status, 0) << migrated.err;
  // The text is compared whole, so the list has to grow with each further column or table that a
  // migration adds to this first schema, in the order in which it is reported.
  EXPECT_EQ(migrated.out,
            "added column users.invite_token\nadded column users.activity_seen_at\n"
            "added column webauthn_credentials.name\nadded column totp_secrets.failures\n"
            "added column registration_invites.purpose\ncreated table audit_seals\ncreated table audit_keys\n");
  auto again = runWith(env, {"migrate", "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.JSON(), json::parse(R"({"changes":[]})"));
  auto users = runWith(env, {"user", "list", "--json"}).JSON().as_object().at("users").as_array();
  ASSERT_EQ(users.size(), 1u) << "the row survived";

  auto ok = runWith(env, {"check", "--json"});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_TRUE(ok.JSON().as_object().at("ok").as_bool());

  Service svc;
  svc.err = tempDir() + "/serve2.err";
  // The same call without arguments that was refused above now has to come up, so nothing but the
  // migration made the difference.
  svc.pid = spawn(env, {}, tempDir() + "/serve2.out", svc.err);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    auto r = testhttp::Get(static_cast<unsigned short>(port), "/healthz");
    up = r && r->status == 200;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(up) << readFile(svc.err);
}

TEST_F(CLITest, MigrateOnAnEmptyDatabaseCreatesEverything) {
  auto db = testsupport::ScratchDatabase::New();
  ASSERT_TRUE(db) << db.error().message();
  // The DSN is enough for migrating, even on a database with no tables.
  auto r = runWith({{"KIVARO_POSTGRES_DSN", (*db)->dsn()}}, {"migrate", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto changes = r.JSON().as_object().at("changes").as_array();
  // Two samples stand for the whole here, a table and the player role that new accounts rely on,
  // so this test needn't follow each change of the schema.
  EXPECT_NE(std::find(changes.begin(), changes.end(), json::value("created table users")), changes.end());
  EXPECT_NE(std::find(changes.begin(), changes.end(), json::value("added role player")), changes.end());
  auto again = runWith({{"KIVARO_POSTGRES_DSN", (*db)->dsn()}}, {"migrate"});
  EXPECT_EQ(again.out, "the schema is up to date; nothing changed\n");
}

TEST_F(CLITest, CheckReportsEachPart) {
  const int port = testsupport::FreePort();
  auto good = runWith(fullEnv(port), {"check"});
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  // Compared whole, so the parts, their order and the absence of a warning are all checked.
  EXPECT_EQ(good.out, "config: ok\npostgres: ok\nschema: ok\nredis: ok\n");
  Env everyone = fullEnv(port);
  // ::/0 has a prefix of length 0 and so spans all addresses. That is allowed and draws a warning,
  // and the status stays 0.
  everyone["KIVARO_TRUSTED_PROXIES"] = "::/0";
  auto warned = runWith(everyone, {"check"});
  EXPECT_EQ(warned.status, 0) << warned.out << warned.err;
  EXPECT_TRUE(warned.out.starts_with("config: ok; warning: KIVARO_TRUSTED_PROXIES spans every address")) << warned.out;
  // Two things are wrong at once: the key is gone, which fails config, and the password doesn't
  // match, which fails redis. Postgres and schema must still be reported as good, so one failed
  // part doesn't keep the others from being checked.
  Env bad = fullEnv(port);
  bad["KIVARO_REDIS_PASSWORD"] = "wrong";
  bad.erase("KIVARO_SESSION_HMAC_KEY");
  auto r = runWith(bad, {"check", "--json"});
  EXPECT_EQ(r.status, 1);
  const auto checks = r.JSON().as_object().at("checks").as_array();
  std::map<std::string, bool> ok;
  for (const auto& c : checks) ok[std::string(c.as_object().at("name").as_string())] = c.as_object().at("ok").as_bool();
  EXPECT_EQ(ok, (std::map<std::string, bool>{{"config", false}, {"postgres", true}, {"redis", false}, {"schema", true}}));
  auto missing = runWith({}, {"user", "list"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("KIVARO_POSTGRES_DSN is required"), std::string::npos) << missing.err;
}

// Seals made as a running instance makes them, then checked and exported by the commands.
TEST_F(CLITest, AuditVerifyHeadKeyAndExport) {
  // The sealer gets a connection of its own, apart from the pool that writes the events, as it
  // would in a running instance.
  auto sealPool = postgres::Pool::New(Context::WithTimeout(10s), dsn(), {.max_conns = 1});
  ASSERT_TRUE(sealPool);
  logging::Capture captured;
  const auto log = captured.logger();
  // With settle at 0ms a Tick takes in the events written just before it, so the test needn't
  // wait. The commands later run with the DSN alone and so verify without the key given here.
  seal::Sealer sealer(*sealPool, log, {.settle = 0ms, .storage_key = seal::StorageKey(std::string(32, 'k'))});
  const auto writer = audit::NewLogger(pool(), log);
  // Three rounds of four events, each followed by a Tick, give 12 events under 3 seals that cover
  // the ids 1-4, 5-8 and 9-12. The ids used further down depend on these groups.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i)
      writer.Record({.UserID = 0, .Type = "login_begin", .OK = true, .Detail = "challenge issued",
                     .IP = "198.51.100.7", .UserAgent = "cli"});
    ASSERT_TRUE(sealer.Tick({}));
  }
  auto ok = run({"audit", "verify"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "ok: 12 events, 3 seals\n");

  auto head = run({"audit", "head", "--json"});
  ASSERT_EQ(head.status, 0) << head.err;
  const std::string hash(head.JSON().at("hash").as_string());
  EXPECT_EQ(head.JSON().at("last_id").as_int64(), 12);
  auto key = run({"audit", "key"});
  ASSERT_EQ(key.status, 0) << key.err;
  // Drops the newline at the end of the output, so that the key can be passed on as an argument.
  const std::string pub = key.out.substr(0, key.out.size() - 1);

  auto exported = run({"audit", "export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string file = tempDir() + "/trail.jsonl";
  // The stream is a temporary and is closed at the end of this statement, so the file is complete
  // before the next process reads it.
  std::ofstream(file, std::ios::binary) << exported.out;
  // Offline: no database setting at all.
  auto offline = runWith({}, {"audit", "verify", "--file", file, "--key", pub});
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_EQ(offline.out, "ok: 12 events, 3 seals\n");
  std::string changed = exported.out;
  changed[changed.find("198.51.100.7")] = '2';
  std::ofstream(file, std::ios::binary | std::ios::trunc) << changed;
  auto bad = runWith({}, {"audit", "verify", "--file", file, "--key", pub});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("event 1 changed"), std::string::npos) << bad.err;

  // The newest events taken away with their seal: only the kept head shows it.
  ASSERT_TRUE(RawSQL("DELETE FROM auth_events WHERE id > 8; DELETE FROM audit_seals WHERE last_id > 8"));
  EXPECT_EQ(run({"audit", "verify"}).status, 0);
  auto cut = run({"audit", "verify", "--expect", hash});
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("seal " + hash + " missing"), std::string::npos) << cut.err;
  ASSERT_TRUE(RawSQL("UPDATE auth_events SET detail = 'session issued' WHERE id = 6"));
  auto changedRow = run({"audit", "verify"});
  EXPECT_EQ(changedRow.status, 1);
  EXPECT_NE(changedRow.err.find("event 6 changed"), std::string::npos) << changedRow.err;
  // Event 6 comes before 7 but shares the seal over 5-8 with it, and a seal can only be checked
  // with all its events, so this still fails. From 9 on, nothing changed is left to check.
  auto since = run({"audit", "verify", "--since", "7"});
  EXPECT_EQ(since.status, 1);
  EXPECT_EQ(run({"audit", "verify", "--since", "9"}).status, 0);
  // Listing stays what it was.
  auto listed = run({"audit", "--limit", "1", "--json"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.JSON().at("events").as_array().size(), 1u);
}

}  // namespace
}  // namespace kivaro
