#pragma once
// The whole site served for real on a loopback port over the test database and Redis, and the
// steps a browser takes, for the ceremony tests.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "authn/testing/soft_authenticator.hpp"
#include "config/config.hpp"
#include "http/server.hpp"
#include "logging/logger.hpp"
#include "testhttp/client.hpp"
#include "testsupport/redis_test.hpp"

namespace kivaro::server::testing {

namespace json = boost::json;
using testhttp::Fields;

inline constexpr std::string_view kOrigin = "http://localhost:8080";

// One running instance of the site.
class Instance {
 public:
  Instance(const config::Config& cfg, const logging::Logger& log, const postgres::Pool& pg,
           const redis::Client& rc);
  ~Instance();
  unsigned short port() const { return srv_->Port(); }

 private:
  std::unique_ptr<http::Server> srv_;
  std::thread serving_;
};

struct AuditRow {
  std::int64_t userID;  // 0 for NULL
  std::string type;
  bool ok;
  std::string detail;
  std::string ip;
  std::string userAgent;
};

class CeremonyTest : public testsupport::PostgresRedisTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A development configuration with generous route limits; tests change what they exercise.
  static config::Config BaseConfig();
  // (Re)starts the site with `cfg`.
  void Start(const config::Config& cfg);
  // The same over `pg` in place of the test database's pool; `pg` must outlive the site.
  void Start(const config::Config& cfg, const postgres::Pool& pg);
  const config::Config& cfg() const { return cfg_; }
  unsigned short port() const { return inst_->port(); }

  // A request from the allowed origin, with the given extra headers.
  testhttp::Response Post(std::string_view path, std::string body, Fields headers = {});
  testhttp::Response Get(std::string_view target, Fields headers = {});
  static json::value Body(const testhttp::Response& r);
  // "sid=<value>" for a Cookie header, from the answer's Set-Cookie.
  static std::string CookieFrom(const testhttp::Response& r);

  // Test data, written directly.
  void AddInvite(std::string_view token, std::string_view email, std::string_view username,
                 std::string_view expiresIn = "1 hour", bool consumed = false);
  std::int64_t UserID(std::string_view email);
  std::string UserStatus(std::int64_t id);
  std::vector<std::string> Roles(std::int64_t id);
  std::int64_t Count(std::string_view table);
  // Has the database refuse a statement, as an operator's trigger would: `function` (by default
  // `refuse`, which raises) runs `when` ("BEFORE UPDATE OF status") for each row of `table`, or
  // only for rows that hold `condition`. One per table, until AllowRows.
  bool RefuseRows(std::string_view when, std::string_view table, std::string_view condition = {},
                  std::string_view function = "refuse");
  bool AllowRows(std::string_view table);
  std::vector<AuditRow> Audit();
  // Log lines (parsed) whose "msg" is `msg`.
  std::vector<json::object> Logged(std::string_view msg);
  // Some log line holds `text` anywhere.
  bool AnyLogHolds(std::string_view text) const;
  // What logs may show of session `sid`: the first 16 hex digits of its SHA-256.
  static std::string SessionHandle(std::string_view sid);

  // Steps of the ceremonies, as the pages take them.
  testhttp::Response RegisterBegin(std::string_view email, std::string_view token,
                                   Fields headers = {});
  // Begin and finish with a new credential of `a`; the finish answer.
  testhttp::Response RegisterPasskey(authn::testing::SoftAuthenticator& a, std::string_view email,
                                     std::string_view token,
                                     const authn::testing::RegisterOptions& opts = {});
  // Begin answer's txn_id and challenge, or empty strings.
  struct Begun {
    testhttp::Response res;
    std::string txnID, challenge;
  };
  Begun LoginBegin(std::string_view email, Fields headers = {});
  testhttp::Response LoginFinish(std::string_view txnID, std::string_view response,
                                 Fields headers = {});
  // A whole passkey sign-in with `a`.
  testhttp::Response LoginPasskey(authn::testing::SoftAuthenticator& a, std::string_view email,
                                  const authn::testing::AssertOptions& opts = {},
                                  Fields headers = {});
  // An active account holding one passkey of `a`, registered through the handlers.
  std::int64_t ActivePasskeyUser(authn::testing::SoftAuthenticator& a, std::string_view email,
                                 std::string_view username);

  // TOTP enrolment begin; the answer's secret in `secret`.
  testhttp::Response TOTPBegin(std::string_view email, std::string_view token,
                               std::string* secret = nullptr);
  testhttp::Response TOTPFinish(std::string_view email, std::string_view code,
                                std::string_view token = {}, Fields headers = {});
  testhttp::Response TOTPLogin(std::string_view email, std::string_view code,
                               Fields headers = {});
  // The code of the time step `offset` steps from now.
  static std::string Code(std::string_view secret, int offset = 0);
  // Waits until the current 30-second step has at least a few seconds left, so a code computed
  // here is judged in the same step by the server.
  static void AwayFromStepEdge();

  logging::Capture capture_;
  logging::Logger log_ = capture_.logger(logging::Level::Debug);
  std::string contentDir_;

 private:
  config::Config cfg_;
  std::unique_ptr<Instance> inst_;
};

}  // namespace kivaro::server::testing
