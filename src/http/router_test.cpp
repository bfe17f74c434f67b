/*
 * Drives the router mostly without a network: makeRequest builds a request from a target, Serve
 * fills a Response, and the body written by a named handler tells which route ran. Tables cover
 * path cleaning, the choice of route, redirects, the router's own errors and the Quick forecast.
 * One test goes through a real Server and client connection to see what HEAD sends. The last ones
 * check PlainError, the order of middleware in Chain, and the names under which observers are told
 * of answers.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "http/parse.hpp"
#include "http/server.hpp"
#include "testhttp/client.hpp"

namespace kivaro::http {
namespace {

// A handler that names itself in the body, so a case can tell which route answered.
Handler named(std::string name) {
  // Captures its own copy of the name, so the handler can outlive the call that made it.
  return [name](Request&, Response& res) { res.Write(name); };
}

// Fills path and raw_query through ParseTarget, so escapes in a case are decoded before routing.
// The target must be one ParseTarget accepts: EXPECT_TRUE only records a failure, and t is read
// straight after it.
Request makeRequest(std::string method, std::string_view target) {
  auto t = ParseTarget(target);
  EXPECT_TRUE(t) << target;
  Request req;
  req.method = std::move(method);
  req.target = std::string(target);
  req.path = t->path;
  req.raw_query = t->raw_query;
  return req;
}

TEST(CleanPath, Table) {
  struct Case {
    std::string_view in, want;
  };
  // Dots only count as a whole segment: "/..." and "/a/..b/.c" stay as they are. The rows come in
  // pairs with and without the final slash, since "/a/." gives "/a" while "/a/./" gives "/a/".
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//x", "/x"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/assets/../../x/", "/x/"},
      {"/...", "/..."},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/../", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "in: " << c.in;
    // Routing relies on this: resolve redirects when cleaning changes the path, so a cleaned path
    // that changed again would cause another redirect.
    EXPECT_EQ(CleanPath(CleanPath(c.in)), CleanPath(c.in)) << "not idempotent: " << c.in;
  }
}

TEST(Router, RoutesByMethodPathAndSpecificity) {
  Router r;
  // This pattern is the subtree of the whole site. It catches a GET or HEAD that no other route
  // claims, and it puts GET and HEAD into the Allow header of each 405 in the table.
  r.Handle("GET /", named("index"));
  r.Handle("GET /healthz", named("healthz"));
  r.Handle("POST /auth/login", named("login"));
  r.Handle("GET /assets/", named("assets"));
  r.Handle("GET /assets/deep/", named("deep"));
  r.Handle("GET /assets/deep/exact", named("exact"));
  r.Handle("GET /both", named("get both"));
  r.Handle("HEAD /both", named("head both"));
  // Shares its path with a GET route, which is allowed because the method differs.
  r.Handle("DELETE /assets/deep/", named("delete deep"));
  r.Handle("* /any", named("any"));

  struct Case {
    std::string name, method, target;
    int status;
    std::string body, location, allow;
  };
  // In "/a%2F..%2Fb" the slashes are decoded first, so the path is "/a/../b" and the answer a
  // redirect to "/b". "/a%20b/./%3Fc" shows the way back: the '?' in the decoded path must leave
  // as %3F, or the client would take the rest for a query. POST "/assets" gets no slash redirect,
  // as the only subtree there serves GET and HEAD.
  const Case cases[] = {
      {"exact", "GET", "/healthz", 200, "healthz", "", ""},
      {"GET also serves HEAD", "HEAD", "/healthz", 200, "healthz", "", ""},
      {"a HEAD route beats the GET one", "HEAD", "/both", 200, "head both", "", ""},
      {"unclaimed GET falls to the index", "GET", "/some/deep/path", 200, "index", "", ""},
      {"GET of a POST-only path is the index", "GET", "/auth/login", 200, "index", "", ""},
      {"POST route", "POST", "/auth/login", 200, "login", "", ""},
      {"subtree", "GET", "/assets/app.js", 200, "assets", "", ""},
      {"subtree root", "GET", "/assets/", 200, "assets", "", ""},
      {"longer subtree wins", "GET", "/assets/deep/x", 200, "deep", "", ""},
      {"exact beats subtree", "GET", "/assets/deep/exact", 200, "exact", "", ""},
      {"query does not affect routing", "GET", "/healthz?x=/assets/", 200, "healthz", "", ""},
      {"POST nobody claims", "POST", "/nowhere", 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"PUT on a GET path", "PUT", "/healthz", 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"other method on a POST path", "DELETE", "/auth/login", 405, "Method Not Allowed\n", "", "GET, HEAD, POST"},
      {"methods of every matching pattern", "PUT", "/assets/deep/x", 405, "Method Not Allowed\n", "", "DELETE, GET, HEAD"},
      {"method letter case counts", "get", "/healthz", 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"subtree root without its slash", "GET", "/assets", 301, "", "/assets/", ""},
      {"with a query", "GET", "/assets?v=1&w", 301, "", "/assets/?v=1&w", ""},
      {"nested subtree root", "GET", "/assets/deep", 301, "", "/assets/deep/", ""},
      {"no slash redirect for a method without the subtree", "POST", "/assets", 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"dot-dot", "GET", "/a/../b", 301, "", "/b", ""},
      {"doubled slash", "GET", "//x", 301, "", "/x", ""},
      {"dot segment keeps the trailing slash", "GET", "/x/./y/", 301, "", "/x/y/", ""},
      {"climbing above the root", "GET", "/assets/../../etc/passwd?q", 301, "", "/etc/passwd?q", ""},
      {"cleaning and the subtree slash at once", "GET", "/x/../assets", 301, "", "/assets/", ""},
      {"POST is cleaned too", "POST", "/auth/./login", 301, "", "/auth/login", ""},
      {"Location is escaped again", "GET", "/a%20b/./%3Fc", 301, "", "/a%20b/%3Fc", ""},
      {"encoded slashes are path slashes", "GET", "/a%2F..%2Fb", 301, "", "/b", ""},
      {"asterisk", "OPTIONS", "*", 400, "bad request\n", "", ""},
      {"a route for every method", "PROPFIND", "/any", 200, "any", "", ""},
      {"every method includes HEAD", "HEAD", "/any", 200, "any", "", ""},
      {"every method is still one path", "POST", "/any/x", 405, "Method Not Allowed\n", "", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = makeRequest(c.method, c.target);
    // A fresh Response for each case, so that a Location or Allow from one cannot satisfy the
    // next.
    Response res;
    r.Serve(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // Get gives an empty view for an absent header, so an empty column means the header must not
    // be there.
    EXPECT_EQ(res.headers.Get("Location"), c.location);
    EXPECT_EQ(res.headers.Get("Allow"), c.allow);
    if (c.status == 405) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// Quick is what the server trusts to answer on its event loop: it must follow the same route
// Serve would take, and count the router's own answers as quick.
TEST(Router, QuickFollowsTheRouteServeTakes) {
  Router r;
  r.Handle("GET /healthz", named("healthz"), Runs::Quick);
  // Registered without Runs, so it takes the default MayWait, as do the other routes here that are
  // not marked Quick.
  r.Handle("GET /", named("index"));
  r.Handle("GET /assets/", named("assets"));
  r.Handle("GET /assets/fast/", named("fast"), Runs::Quick);
  r.Handle("POST /login", named("login"));
  struct Case {
    std::string method, target;
    bool quick;
  };
  // "/assets/fast/../x" cleans to "/assets/x", whose route may wait, yet the answer is quick: the
  // router only sends the redirect and runs no handler.
  const Case cases[] = {
      {"GET", "/healthz", true},
      {"HEAD", "/healthz", true},
      {"GET", "/healthz/", false},        // the index subtree, which waits
      {"GET", "/", false},
      {"GET", "/assets/fast/x", true},
      {"GET", "/assets/slow/x", false},
      {"GET", "/assets/fast/../x", true},  // a redirect to the cleaned path
      {"DELETE", "/login", true},         // 405
      {"GET", "/login", false},           // the index subtree
      {"POST", "/login", false},
      {"GET", "/assets", true},           // 301 to the subtree
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    EXPECT_EQ(r.Quick(makeRequest(tc.method, tc.target)), tc.quick);
  }
}

TEST(Router, WithoutAnIndexUnmatchedPathsAre404) {
  Router r;
  // With no "GET /" to match everything, a path can now be unknown for all methods. "/missing"
  // matches no route and gives 404, while GET "/api" matches one by path alone and gives 405.
  r.Handle("POST /api", named("api"));
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/missing", 404, "404 page not found\n"},
      {"POST", "/missing", 404, "404 page not found\n"},
      {"GET", "/api", 405, "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto req = makeRequest(c.method, c.target);
    Response res;
    r.Serve(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(Router, RefusesBadPatterns) {
  Router r;
  r.Handle("GET /x", named("x"));
  // In order: no method, a path without its slash, no path, '(' in the method, two paths that are
  // not canonical, and a repeat of the route above.
  for (std::string_view bad : {"/x", "GET x", "GET", "G(T /y", "GET /a/../b", "GET //a", "GET /x"}) {
    EXPECT_THROW(r.Handle(bad, named("bad")), std::invalid_argument) << bad;
  }
  // A route is a repeat only when method and path are both the same.
  EXPECT_NO_THROW(r.Handle("POST /x", named("post x")));
}

TEST(Router, ServesHeadThroughTheServerWithTheLengthOfGet) {
  // Declared before the server because the handler from AsHandler points to this router, which
  // must be destroyed later.
  Router r;
  r.Handle("GET /page", named("twelve chars"));
  Server srv(r.AsHandler());
  // Port 0 lets the system choose a free port; srv.Port() then tells the client which one it was.
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  // Serve runs on a thread of its own, leaving this one free to act as the client.
  std::thread t([&] { (void)srv.Serve(); });
  auto c = testhttp::Conn::Dial(srv.Port());
  ASSERT_TRUE(c);
  auto head = c->Do({"HEAD", "/page", {}, {}});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  // The handler's body, "twelve chars", is 12 bytes long; HEAD reports the length GET would have.
  EXPECT_EQ(head->Header("Content-Length"), "12");
  auto moved = c->Do({"GET", "/x/../page?a=b", {}, {}});  // same connection: HEAD sent no body
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->Header("Location"), "/page?a=b");
  // Must come before join, which waits until Serve has returned.
  EXPECT_TRUE(srv.Shutdown(std::chrono::seconds(2)));
  t.join();
}

TEST(Answers, PlainErrorAndChain) {
  Response res;
  // Leftovers of an answer begun earlier: the length 42, the JSON type and the partial body must
  // all give way to the error's own.
  res.headers.Set("Content-Length", "42");
  res.headers.Set("Content-Type", "application/json");
  res.Write("partial");
  PlainError(res, 503, "content unavailable");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "content unavailable\n");
  EXPECT_FALSE(res.headers.Has("Content-Length"));
  EXPECT_EQ(res.headers.Values("Content-Type"), (std::vector<std::string_view>{"text/plain; charset=utf-8"}));
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");

  // Each layer writes its name before calling the next, so the body records the order in which the
  // layers ran.
  auto tag = [](std::string name) -> Middleware {
    return [name](Handler next) {
      return [name, next](Request& q, Response& r) {
        r.Write(name + ">");
        next(q, r);
      };
    };
  };
  // The first middleware in the list is the outermost and runs first.
  Handler h = Chain(named("h"), {tag("outer"), tag("inner")});
  Request q;
  Response r;
  h(q, r);
  EXPECT_EQ(r.body, "outer>inner>h");
  EXPECT_EQ(StatusText(405), "Method Not Allowed");
  // An unknown code gives an empty phrase, not an error.
  EXPECT_EQ(StatusText(299), "");
}

// Every answer reaches the observer of the route that gave it, named by the pattern it was
// registered with, never by the path the client sent; the router's own answers share one name.
TEST(Router, ObserversNamedByPattern) {
  Router r;
  // Registered before Observe and the DELETE route after it, so both ways for a route to get its
  // observer are used.
  r.Handle("GET /whoami", named("whoami"));
  std::vector<std::pair<std::string, int>> seen;
  r.Observe([&seen](std::string_view pattern) -> Router::Observer {
    // The observer keeps its own string, as the view it is given points to a temporary that
    // Observe or Handle builds for the call.
    return [&seen, p = std::string(pattern)](int status, std::chrono::steady_clock::duration took) {
      EXPECT_GE(took.count(), 0);
      seen.emplace_back(p, status);
    };
  });
  r.Handle("DELETE /api/things/", [](Request&, Response& res) { res.status = 204; });
  struct Case {
    std::string method, target, pattern;
    int status;
  };
  // "/api/things/4711" is reported as "DELETE /api/things/", so the set of names stays as small as
  // the route table whatever paths clients send.
  const Case cases[] = {
      {"GET", "/whoami", "GET /whoami", 200},
      {"HEAD", "/whoami", "GET /whoami", 200},
      {"DELETE", "/api/things/4711", "DELETE /api/things/", 204},
      {"GET", "/no/such/4711", "unmatched", 404},
      {"POST", "/whoami", "unmatched", 405},
      {"GET", "//whoami", "unmatched", 301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    seen.clear();
    Request req = makeRequest(c.method, c.target);
    Response res;
    r.Serve(req, res);
    // Exactly one report per request; an ASSERT because seen[0] is read next.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::pair(c.pattern, c.status));
  }
}

}  // namespace
}  // namespace kivaro::http
