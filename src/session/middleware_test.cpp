/*
 * Drives the middleware with real signed cookies against a sessions table and checks what the
 * wrapped handler saw, which cookies were set and what was logged. The database tests insert rows
 * or close a pool, then go through run, which gathers these results in one Outcome. Require is
 * tested apart, with the session attached directly and no database.
 */
#include "session/middleware.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "postgres/pool.hpp"
#include "session/cookie.hpp"
#include "session/handle.hpp"
#include "session/session.hpp"
#include "testsupport/postgres_test.hpp"

namespace kivaro::session {
namespace {

namespace json = boost::json;

// Shared by run and the cookies meant to verify; a cookie signed with other bytes must fail.
const std::string kKey = "0123456789abcdef0123456789abcdef";

using SessionMiddlewareTest = testsupport::PostgresTest;

// What the wrapped handler saw and what the client would get.
// A log line's attribute as text ("" when absent or not a string).
std::string field(const json::object& line, const char* key) {
  const auto* v = line.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

struct Outcome {
  bool called = false;
  std::optional<Session> session;
  std::vector<std::string_view> setCookies;
  std::vector<json::object> logs;
  http::Response res;
};

// Sends one request through a freshly built middleware, so no log lines carry over between cases.
// Each element of cookieHeaders becomes a separate Cookie header, and an empty vector means none
// is sent.
Outcome run(const Store& store, const std::vector<std::string>& cookieHeaders) {
  logging::Capture cap;
  Outcome out;
  // Captures from Debug up, since the line about an invalid cookie is logged at that level and
  // would otherwise be missed.
  const http::Handler h = Middleware(store, kKey, cap.logger(logging::Level::Debug))(
      [&out](http::Request& req, http::Response&) {
        out.called = true;
        // FromContext returns a copy, so the session outlives the local request.
        out.session = FromContext(req);
      });
  http::Request req;
  for (const auto& c : cookieHeaders) req.headers.Add("Cookie", c);
  h(req, out.res);
  out.setCookies = out.res.headers.Values("Set-Cookie");
  for (const auto& line : cap.Lines()) out.logs.push_back(json::parse(line).as_object());
  return out;
}

TEST_F(SessionMiddlewareTest, AttachesTheLiveSession) {
  const auto store = NewStore(pool());
  // Expiry is set from the database's now(), the same clock the lookup compares it with.
  ASSERT_TRUE(RawSQL("INSERT INTO sessions (id, user_id, created_at, expires_at, ip, user_agent) "
                     "VALUES ('" + std::string(64, 'a') + "', 9, now(), now() + interval '1 day', "
                     "'198.51.100.1', 'ua')"));
  // Another cookie comes first, so the parser has to find sid within the header.
  const Outcome o = run(store, {"theme=dark; sid=" + CookieValue(std::string(64, 'a'), kKey)});
  ASSERT_TRUE(o.called);
  ASSERT_TRUE(o.session);
  EXPECT_EQ(o.session->ID, std::string(64, 'a'));
  EXPECT_EQ(o.session->UserID, 9);
  EXPECT_EQ(o.session->IP, "198.51.100.1");
  EXPECT_TRUE(o.setCookies.empty());
  EXPECT_TRUE(o.logs.empty());
}

TEST_F(SessionMiddlewareTest, AnonymousOutcomes) {
  const auto store = NewStore(pool());
  // Each row breaks just one condition of the lookup: the first has expired but is not revoked,
  // the second is revoked with a day left.
  ASSERT_TRUE(RawSQL(
      "INSERT INTO sessions (id, user_id, created_at, expires_at, revoked) VALUES "
      "('expired', 1, now() - interval '2 days', now() - interval '1 day', false), "
      "('revoked', 1, now(), now() + interval '1 day', true)"));
  // Has no Domain attribute because run passes no cookie domain.
  const std::string clearing = "sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";
  struct Case {
    std::string name;
    std::vector<std::string> cookies;
    bool clears;
    std::string debugError;  // non-empty: one debug line "invalid session cookie" with this error
  };
  // The first four cases stop before the lookup and leave the cookie alone. The last three carry a
  // good signature but find no live row, so the cookie is cleared without a log line. A value
  // without a dot counts as no session rather than a bad signature, hence no debug line either.
  const Case cases[] = {
      {"no cookie", {}, false, ""},
      {"value without a dot", {"sid=" + std::string(64, 'a')}, false, ""},
      {"signed with another key",
       {"sid=" + CookieValue(std::string(64, 'a'), std::string(32, 'z'))}, false,
       "invalid session signature"},
      {"two dots", {"sid=" + CookieValue(std::string(64, 'a'), kKey) + ".x"}, false,
       "invalid session signature"},
      {"no such row", {"sid=" + CookieValue(std::string(64, 'f'), kKey)}, true, ""},
      {"expired row", {"sid=" + CookieValue("expired", kKey)}, true, ""},
      {"revoked row", {"sid=" + CookieValue("revoked", kKey)}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(store, c.cookies);
    EXPECT_TRUE(o.called);
    EXPECT_FALSE(o.session);
    if (c.clears) {
      // Must be an ASSERT, as the next line indexes the vector.
      ASSERT_EQ(o.setCookies.size(), 1u);
      EXPECT_EQ(o.setCookies[0], clearing);
    } else {
      EXPECT_TRUE(o.setCookies.empty());
    }
    if (c.debugError.empty()) {
      EXPECT_TRUE(o.logs.empty());
    } else {
      ASSERT_EQ(o.logs.size(), 1u);
      EXPECT_EQ(field(o.logs[0], "level"), "DEBUG");
      EXPECT_EQ(field(o.logs[0], "msg"), "invalid session cookie");
      EXPECT_EQ(field(o.logs[0], "error"), c.debugError);
    }
  }
}

TEST_F(SessionMiddlewareTest, LookupFailureWarnsClearsAndGoesOn) {
  // A closed pool makes the query fail with something other than ErrNotFound, which is the branch
  // that warns.
  auto closed = postgres::Pool::New({}, dsn());
  ASSERT_TRUE(closed) << closed.error().message();
  (*closed)->Close();
  const std::string id(64, 'd');
  const Outcome o = run(NewStore(**closed), {"sid=" + CookieValue(id, kKey)});
  EXPECT_TRUE(o.called);
  EXPECT_FALSE(o.session);
  ASSERT_EQ(o.setCookies.size(), 1u);
  EXPECT_TRUE(o.setCookies[0].starts_with("sid=; ")) << o.setCookies[0];
  ASSERT_EQ(o.logs.size(), 1u);
  EXPECT_EQ(field(o.logs[0], "level"), "WARN");
  EXPECT_EQ(field(o.logs[0], "msg"), "session lookup failed");
  // The id is a bearer secret; only its public handle may reach the log.
  EXPECT_EQ(field(o.logs[0], "session"), PublicHandle(id));
  // Searches the whole serialized line, so the id is caught in whichever attribute it might turn
  // up.
  EXPECT_EQ(json::serialize(o.logs[0]).find(id), std::string::npos) << o.logs[0];
  // The prefix is added by Store::GetFrom when the query itself fails.
  EXPECT_TRUE(field(o.logs[0], "error").starts_with("get session: "));
}

TEST(Require, PassesOnlyRequestsWithASession) {
  for (const bool withSession : {false, true}) {
    SCOPED_TRACE(withSession);
    bool called = false;
    const http::Handler h = Require([&called](http::Request&, http::Response&) { called = true; });
    http::Request req;
    if (withSession) WithSession(req, Session{.ID = "x", .UserID = 1, .IP = "", .UserAgent = ""});
    http::Response res;
    h(req, res);
    EXPECT_EQ(called, withSession);
    if (!withSession) {
      EXPECT_EQ(res.status, 401);
      // PlainError ends the body with a newline that Require does not pass.
      EXPECT_EQ(res.body, "unauthorized\n");
    }
  }
}

}  // namespace
}  // namespace kivaro::session
