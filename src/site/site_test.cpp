/*
 * Drives the assembled site end to end over a loopback socket. The test writes a small content
 * directory, has New build the handler on the fixture's pool and client, stores a user with a live
 * session, and serves the handler from a second thread. A table of requests then runs with and
 * without the session cookie, and the thread is joined after Shutdown.
 */
#include "site/site.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "http/server.hpp"
#include "session/cookie.hpp"
#include "session/store.hpp"
#include "testhttp/client.hpp"
#include "testsupport/redis_test.hpp"

namespace kivaro::site {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using SiteTest = testsupport::PostgresRedisTest;

// The whole handler as the entry point builds it: the content routes sit beside Mount's routes,
// behind the session wrappers and the global pipeline.
TEST_F(SiteTest, ContentRoutesAreWiredBehindTheSessionAndThePipeline) {
  // mkdtemp overwrites the X's in place, so this has to be a writable array, not a pointer to a
  // literal.
  char tmpl[] = "/tmp/kivaro-site-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "index.html") << "<p>__USERNAME__</p>";
  std::ofstream(dir / "app.js") << "1;\n";

  config::Config cfg;
  cfg.Env = "dev";
  cfg.SessionHMACKey = std::string(32, 'k');
  cfg.ContentDir = dir.string();
  cfg.AllowedOrigins = {"http://localhost:8080"};
  cfg.WebAuthnRPID = "localhost";
  cfg.WebAuthnRPDisplayName = "Kivaro";
  cfg.WebAuthnRPOrigins = {"http://localhost:8080"};
  const logging::Capture cap;
  const logging::Logger log = cap.logger();
  auto handler = New(cfg, log, pool(), client());
  ASSERT_TRUE(handler) << handler.error().message();

  // The session below refers to user 3, so the row goes in first. Its username "Ann" is what the
  // page cases expect in place of __USERNAME__.
  ASSERT_TRUE(RawSQL("INSERT INTO users (id, email, username, username_ci, webauthn_handle) "
                     "VALUES (3, 'ann@example.org', 'Ann', 'ann', '\\x02')"));
  session::Session s{.ID = *session::GenerateID(), .UserID = 3, .CreatedAt = timefmt::Now(),
                     .ExpiresAt = timefmt::Now() + 1h, .IP = "", .UserAgent = "", .Revoked = false};
  ASSERT_TRUE(session::NewStore(pool()).Create({}, s));
  // Made with the same key that New received in cfg; a cookie made with another key would not
  // match the site's.
  const testhttp::Fields cookie = {{"Cookie", "sid=" + session::CookieValue(s.ID, cfg.SessionHMACKey)}};

  http::ServerOptions opts;
  opts.quick = handler->quick;
  http::Server srv(handler->handler, opts);
  // Port 0 lets the system pick a free port, which the cases read back through srv.Port().
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  std::thread serving([&srv] { (void)srv.Serve(); });

  struct Case {
    std::string target;
    bool withCookie;
    int status;
    std::string body;
  };
  // Without a cookie a page redirects to the login while an asset gets a plain 401. Signed in, an
  // unknown path such as "/elsewhere" still gets the page, but an unknown asset is a 404.
  const Case cases[] = {
      {"/", false, 302, ""},
      {"/assets/app.js", false, 401, "unauthorized\n"},
      {"/", true, 200, "<p>Ann</p>"},
      {"/elsewhere", true, 200, "<p>Ann</p>"},
      {"/assets/app.js", true, 200, "1;\n"},
      {"/assets/none", true, 404, "404 page not found\n"},
      {"/healthz", true, 200, "{\"status\":\"ok\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.withCookie ? " signed in" : ""));
    auto r = testhttp::Get(srv.Port(), c.target, c.withCookie ? cookie : testhttp::Fields{});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // Checked in every case, so redirects and refusals must carry the header as well as the 200
    // answers.
    EXPECT_EQ(r->Header("X-Frame-Options"), "DENY");
    if (c.status == 302) {
      EXPECT_EQ(r->Header("Location"), "/login");
    }
  }

  (void)srv.Shutdown(2s);
  serving.join();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kivaro::site
