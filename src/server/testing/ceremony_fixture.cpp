/*
 * Runs the real site on a loopback port and drives it over HTTP, while invites, users and audit
 * rows are written or read directly through the test database's pool. SetUp makes a content
 * directory and starts an Instance; Start replaces that instance whenever a test needs another
 * configuration. The ceremony steps build JSON bodies and go through Post, feeding values from
 * each begin answer into the matching finish. Log checks read the lines that capture_ collected
 * from the logger given to the site.
 */
#include "server/testing/ceremony_fixture.hpp"

#include <chrono>
#include <fstream>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "site/site.hpp"
#include "testsupport/process.hpp"
#include "totp/totp.hpp"

namespace kivaro::server::testing {

using postgres::Param;

Instance::Instance(const config::Config& cfg, const logging::Logger& log, const postgres::Pool& pg,
                   const redis::Client& rc) {
  // A constructor has no result to return, so a site that can't be built, or a port that can't be
  // bound, is reported by throwing.
  auto h = site::New(cfg, log, pg, rc);
  if (!h) throw std::runtime_error("site: " + h.error().message());
  http::ServerOptions opts;
  opts.quick = h->quick;
  srv_ = std::make_unique<http::Server>(std::move(h->handler), opts);
  // Port 0 lets the kernel pick a free port, which port() then reports. Listening comes before the
  // thread starts, so a failure is thrown here rather than lost on the serving thread.
  if (auto ok = srv_->Listen("127.0.0.1:0"); !ok) throw std::runtime_error(ok.error().message());
  serving_ = std::thread([this] { (void)srv_->Serve(); });
}

Instance::~Instance() {
  (void)srv_->Shutdown(std::chrono::seconds(5));
  // Destroying a std::thread that is still joinable ends the process, and the thread uses srv_, so
  // it has to finish before the members go.
  if (serving_.joinable()) serving_.join();
}

void CeremonyTest::SetUp() {
  PostgresRedisTest::SetUp();
  auto dir = testsupport::MakeTempDir("kivaro-content");
  // A failed assertion only returns from SetUp; contentDir_ then stays empty, which TearDown
  // checks before removing anything.
  ASSERT_TRUE(dir) << dir.error().message();
  contentDir_ = *dir;
  // The temporary stream closes at the end of the statement, so the page is on disk before the
  // site starts.
  std::ofstream(contentDir_ + "/index.html") << "<p>hello __USERNAME__</p>";
  Start(BaseConfig());
}

void CeremonyTest::TearDown() {
  // The site stops first, so it is no longer serving when its content directory is removed.
  inst_.reset();
  if (!contentDir_.empty()) testsupport::RemoveTree(contentDir_);
}

config::Config CeremonyTest::BaseConfig() {
  config::Config c;
  c.SessionHMACKey = std::string(32, 'k');
  c.Env = "dev";
  c.WebAuthnRPID = "localhost";
  c.WebAuthnRPDisplayName = "kivaro.example Auth";
  c.WebAuthnRPOrigins = {std::string(kOrigin)};
  c.AllowedOrigins = {std::string(kOrigin)};
  // LoginFinishPerHour is much lower than the other route limits, so a test that finishes many
  // sign-ins may have to raise it.
  c.RateLimit = {.RegisterBeginPerHour = 100,
                 .LoginBeginPerHour = 100,
                 .LoginFinishPerHour = 6,
                 .AccountFailuresPerHour = 20};
  // ActivePasskeyUser registers a single passkey and expects an active account, so it depends on
  // this being 1.
  c.MinCredentialsForActive = 1;
  return c;
}

void CeremonyTest::Start(const config::Config& cfg) { Start(cfg, pool()); }

void CeremonyTest::Start(const config::Config& cfg, const postgres::Pool& pg) {
  // The instance was built from a reference to cfg_, so the old one is destroyed before cfg_ is
  // overwritten.
  inst_.reset();
  cfg_ = cfg;
  // Only an empty ContentDir is filled in; a test that names its own directory keeps it.
  if (cfg_.ContentDir.empty()) cfg_.ContentDir = contentDir_;
  inst_ = std::make_unique<Instance>(cfg_, log_, pg, client());
}

testhttp::Response CeremonyTest::Post(std::string_view path, std::string body, Fields headers) {
  // These are appended, not substituted: an Origin or Content-Type already in `headers` is sent as
  // well.
  headers.emplace_back("Origin", std::string(kOrigin));
  headers.emplace_back("Content-Type", "application/json");
  auto r = testhttp::Do(port(), {"POST", std::string(path), std::move(headers), std::move(body)});
  // ASSERT_TRUE can't be used in a function that returns a value, so a transport failure is
  // recorded and the test goes on with a default Response.
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : testhttp::Response{};
}

testhttp::Response CeremonyTest::Get(std::string_view target, Fields headers) {
  auto r = testhttp::Do(port(), {"GET", std::string(target), std::move(headers), {}});
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : testhttp::Response{};
}

json::value CeremonyTest::Body(const testhttp::Response& r) {
  json::error_code ec;
  auto v = json::parse(r.body, ec);
  EXPECT_FALSE(ec) << "not JSON: " << r.body;
  // After a parse failure the caller gets a JSON null, on which as_object() throws.
  return ec ? json::value() : v;
}

std::string CeremonyTest::CookieFrom(const testhttp::Response& r) {
  return "sid=" + r.SetCookie("sid");
}

void CeremonyTest::AddInvite(std::string_view token, std::string_view email,
                             std::string_view username, std::string_view expiresIn,
                             bool consumed) {
  // `expiresIn` is a PostgreSQL interval added to now(), so "-1 hour" makes an invite that has
  // already expired. The CASE has no ELSE, so consumed_at is NULL unless `consumed` is true.
  auto n = pool().Exec(
      "INSERT INTO registration_invites (token, email, username, expires_at, consumed_at) "
      "VALUES ($1, $2, $3, now() + $4::interval, CASE WHEN $5 THEN now() END)",
      {Param::Text(token), Param::Text(email), Param::Text(username), Param::Text(expiresIn),
       Param::Bool(consumed)});
  ASSERT_TRUE(n) << n.error().message();
}

std::int64_t CeremonyTest::UserID(std::string_view email) {
  auto row = pool().QueryRow("SELECT id FROM users WHERE email = $1", {Param::Text(email)});
  // The outer test catches a failed query and the inner one a missing row; both give 0.
  if (!row || !*row) return 0;
  return (*row)->Int(0).value_or(0);
}

std::string CeremonyTest::UserStatus(std::int64_t id) {
  auto row = pool().QueryRow("SELECT status FROM users WHERE id = $1", {Param::Int(id)});
  if (!row || !*row) return {};
  return (*row)->Text(0).value_or("");
}

std::vector<std::string> CeremonyTest::Roles(std::int64_t id) {
  std::vector<std::string> out;
  auto rows = pool().Query(
      "SELECT r.name FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = $1 "
      "ORDER BY r.name",
      {Param::Int(id)});
  if (rows)
    for (const auto& r : *rows) out.push_back(r.Text(0).value_or(""));
  return out;
}

std::int64_t CeremonyTest::Count(std::string_view table) {
  // A table name can't be a bound parameter, so it is pasted into the SQL and must be a valid
  // identifier. An empty table gives 0, a failed query -1.
  auto row = pool().QueryRow("SELECT count(*) FROM " + std::string(table));
  return row && *row ? (*row)->Int(0).value_or(-1) : -1;
}

bool CeremonyTest::RefuseRows(std::string_view when, std::string_view table,
                              std::string_view condition, std::string_view function) {
  // With `when` "BEFORE UPDATE OF status", `table` "users" and `condition` "NEW.id = 7", the
  // second statement is CREATE TRIGGER refuse BEFORE UPDATE OF status ON users FOR EACH ROW WHEN
  // (NEW.id = 7) EXECUTE FUNCTION refuse(). The trigger's name is fixed, so a second one on the
  // same table fails and gives false. Only refuse() is created here; another `function` must
  // already exist.
  return pool().Exec("CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                     "$$ BEGIN RAISE EXCEPTION 'refused by the operator'; END $$") &&
         pool().Exec("CREATE TRIGGER refuse " + std::string(when) + " ON " + std::string(table) +
                     " FOR EACH ROW " +
                     (condition.empty() ? "" : "WHEN (" + std::string(condition) + ") ") +
                     "EXECUTE FUNCTION " + std::string(function) + "()");
}

bool CeremonyTest::AllowRows(std::string_view table) {
  // Without IF EXISTS, this gives false when the table has no such trigger. The function refuse()
  // stays behind.
  return bool(pool().Exec("DROP TRIGGER refuse ON " + std::string(table)));
}

std::vector<AuditRow> CeremonyTest::Audit() {
  std::vector<AuditRow> out;
  auto rows = pool().Query(
      "SELECT COALESCE(user_id, 0), type, ok, detail, ip, user_agent FROM auth_events ORDER BY id");
  EXPECT_TRUE(rows);
  if (rows)
    for (const auto& r : *rows)
      out.push_back({r.Int(0).value_or(-1), r.Text(1).value_or(""), r.Bool(2).value_or(false),
                     r.Text(3).value_or(""), r.Text(4).value_or(""), r.Text(5).value_or("")});
  return out;
}

bool CeremonyTest::AnyLogHolds(std::string_view text) const {
  // The raw line is searched, so text that JSON escapes, such as a quote, must be given in its
  // escaped form.
  for (const auto& line : capture_.Lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

std::string CeremonyTest::SessionHandle(std::string_view sid) {
  return encoding::HexEncode(crypto::Sha256(sid)).substr(0, 16);
}

std::vector<json::object> CeremonyTest::Logged(std::string_view msg) {
  std::vector<json::object> out;
  for (const auto& line : capture_.Lines()) {
    json::error_code ec;
    auto v = json::parse(line, ec);
    // Lines that aren't JSON objects are skipped without failing the test.
    if (ec || !v.is_object()) continue;
    const auto* m = v.as_object().if_contains("msg");
    if (m && m->is_string() && m->get_string() == msg) out.push_back(v.as_object());
  }
  return out;
}

testhttp::Response CeremonyTest::RegisterBegin(std::string_view email, std::string_view token,
                                               Fields headers) {
  json::object body{{"email", email}};
  // Without a token the field is left out, not sent as an empty string.
  if (!token.empty()) body["invite_token"] = token;
  return Post("/auth/webauthn/register/begin", json::serialize(body), std::move(headers));
}

testhttp::Response CeremonyTest::RegisterPasskey(authn::testing::SoftAuthenticator& a,
                                                 std::string_view email, std::string_view token,
                                                 const authn::testing::RegisterOptions& opts) {
  auto begin = RegisterBegin(email, token);
  // A refused begin is returned as it is, so a test can check its status; its body need not hold
  // the fields read below.
  if (begin.status != 200) return begin;
  const auto b = Body(begin).as_object();
  // The authenticator takes the options as JSON text and answers in text; parsing that answer
  // nests it as an object instead of a quoted string.
  json::object finish{
      {"txn_id", b.at("txn_id")},
      {"response", json::parse(a.RegisterFor(json::serialize(b.at("options")), kOrigin, opts))}};
  if (!token.empty()) finish["invite_token"] = token;
  return Post("/auth/webauthn/register/finish", json::serialize(finish));
}

CeremonyTest::Begun CeremonyTest::LoginBegin(std::string_view email, Fields headers) {
  Begun out{Post("/auth/webauthn/login/begin", json::serialize(json::object{{"email", email}}),
                 std::move(headers)),
            {},
            {}};
  if (out.res.status != 200) return out;
  const auto b = Body(out.res).as_object();
  out.txnID = json::value_to<std::string>(b.at("txn_id"));
  const auto& pk = b.at("options").as_object().at("publicKey").as_object();
  // Options without a challenge leave it empty rather than throwing.
  if (pk.contains("challenge")) out.challenge = json::value_to<std::string>(pk.at("challenge"));
  return out;
}

testhttp::Response CeremonyTest::LoginFinish(std::string_view txnID, std::string_view response,
                                             Fields headers) {
  // `response` is spliced in unparsed, so a test can send any text, even broken JSON; only the
  // txn_id is quoted and escaped. For "t1" and "{}" the body is {"txn_id":"t1","response":{}}.
  return Post("/auth/webauthn/login/finish",
              "{\"txn_id\":" + json::serialize(json::string(txnID)) +
                  ",\"response\":" + std::string(response) + "}",
              std::move(headers));
}

testhttp::Response CeremonyTest::LoginPasskey(authn::testing::SoftAuthenticator& a,
                                              std::string_view email,
                                              const authn::testing::AssertOptions& opts,
                                              Fields headers) {
  // `headers` is copied here because the finish request needs it again.
  auto begun = LoginBegin(email, headers);
  if (begun.res.status != 200) return begun.res;
  return LoginFinish(begun.txnID, a.Assert(begun.challenge, kOrigin, opts), std::move(headers));
}

std::int64_t CeremonyTest::ActivePasskeyUser(authn::testing::SoftAuthenticator& a,
                                             std::string_view email, std::string_view username) {
  // The token is derived from the username, so accounts with different usernames get different
  // invites.
  const std::string token = "tok-" + std::string(username);
  AddInvite(token, email, username);
  auto r = RegisterPasskey(a, email, token);
  EXPECT_EQ(r.status, 200) << r.body;
  return UserID(email);
}

testhttp::Response CeremonyTest::TOTPBegin(std::string_view email, std::string_view token,
                                           std::string* secret) {
  json::object body{{"email", email}};
  if (!token.empty()) body["invite_token"] = token;
  auto r = Post("/auth/totp/setup/begin", json::serialize(body));
  // `*secret` is left untouched unless the begin succeeded.
  if (secret && r.status == 200)
    *secret = json::value_to<std::string>(Body(r).as_object().at("secret"));
  return r;
}

testhttp::Response CeremonyTest::TOTPFinish(std::string_view email, std::string_view code,
                                            std::string_view token, Fields headers) {
  json::object body{{"email", email}, {"code", code}};
  if (!token.empty()) body["invite_token"] = token;
  return Post("/auth/totp/setup/finish", json::serialize(body), std::move(headers));
}

testhttp::Response CeremonyTest::TOTPLogin(std::string_view email, std::string_view code,
                                           Fields headers) {
  return Post("/auth/totp/login", json::serialize(json::object{{"email", email}, {"code", code}}),
              std::move(headers));
}

std::string CeremonyTest::Code(std::string_view secret, int offset) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The division rounds down to a step number before `offset` is added: with 30-second steps,
  // second 59 is in step 1, and an offset of -1 gives step 0.
  return totp::codeAt(secret, static_cast<std::uint64_t>(now / totp::PeriodSeconds + offset));
}

void CeremonyTest::AwayFromStepEdge() {
  using namespace std::chrono;
  const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // `left` runs from 1 ms to a whole step. At 26,000 ms into a 30,000 ms step it is 4,000, so the
  // sleep is 4,100 ms and ends about 100 ms into the next step.
  const auto left = totp::PeriodSeconds * 1000 - now % (totp::PeriodSeconds * 1000);
  if (left < 5000) std::this_thread::sleep_for(milliseconds(left + 100));
}

}  // namespace kivaro::server::testing
