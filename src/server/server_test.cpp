/*
 * Checks the global middleware, the served pages and the JSON helpers against exact answers. Most
 * tests send real requests over loopback, where a request meets the security headers and the
 * origin check before the router picks a handler. The fixture therefore registers its routes
 * first, wraps them in the middleware and then serves them from a second thread, which is stopped
 * and joined after each test. The call counter shared between a handler and the test is atomic.
 * Address resolution, JSON encoding and nonce generation are also called directly, without a
 * server.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "http/router.hpp"
#include "http/server.hpp"
#include "server/json.hpp"
#include "server/client.hpp"
#include "server/pages.hpp"
#include "server/pipeline.hpp"
#include "server/mount.hpp"
#include "testhttp/client.hpp"

namespace kivaro::server {
namespace {

namespace json = boost::json;
using testhttp::Fields;

constexpr std::string_view kOrigin = "https://App.Example";

// The global pipeline around the routes of this package plus a few probes, served for real on a
// loopback port.
class Pipeline : public ::testing::Test {
 protected:
  // What the pages are told passkeys work at; the second one is no origin, but shows the escaping.
  const std::vector<std::string> kSiteOrigins = {"http://localhost:8080", "https://a.example/\"&"};
  // The order counts: routes are registered before the router is turned into a handler, and Listen
  // has bound the port before any request is sent. If the ASSERT on Listen fails, SetUp returns
  // before the thread exists, and TearDown has to cope with that.
  void SetUp() override {
    cfg_.AllowedOrigins = {std::string(kOrigin), "http://localhost:8080"};
    mux_.Handle("GET /healthz", healthz);
    mux_.Handle("GET /favicon.ico", favicon);
    mux_.Handle("GET /register", servePage("register.html", kSiteOrigins));
    mux_.Handle("GET /login", servePage("login.html", kSiteOrigins));
    // There is no such page, so this route shows what servePage answers when it has nothing to
    // serve: a 500, checked in the nonce test.
    mux_.Handle("GET /missing", servePage("missing.html"));
    // Counting the runs tells a request that was refused early from one whose handler ran and
    // whose answer was then replaced.
    mux_.Handle("POST /probe", [this](http::Request&, http::Response& res) {
      ++probed_;
      res.Write("probed");
    });
    // Answers like every JSON handler: a body that cannot be read is "invalid body".
    mux_.Handle("POST /echo", [](http::Request& req, http::Response& res) {
      auto body = req.Body();
      if (!body) return http::PlainError(res, 400, "invalid body");
      res.Write(std::to_string(body->size()));
    });
    // The brackets make an empty address visible as [] instead of an empty body.
    mux_.Handle("GET /ip", [](http::Request& req, http::Response& res) {
      res.Write("[" + clientIP(req) + "]");
    });
    // Writing before the throw gives the failure test a partial answer to look for on the client's
    // side.
    mux_.Handle("GET /nonce-fails", [](http::Request&, http::Response& res) {
      res.Write("never sent");
      throw std::runtime_error("crypto/rand failed: test");
    });
    // The server's own cap is set above the pipeline's, so the pipeline's limit is what shows.
    http::ServerOptions opts;
    // 4 << 20 is 4,194,304 bytes, four times the 1 << 20 that the body limit test expects to be
    // accepted.
    opts.max_body_bytes = 4 << 20;
    srv_ = std::make_unique<http::Server>(GlobalMiddleware(cfg_)(mux_.AsHandler()), opts);
    // Port 0 lets the system pick a free port, so test processes can run side by side; do_ asks
    // the server which one it got.
    ASSERT_TRUE(srv_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)srv_->Serve(); });
  }
  // Shutdown comes before the join, because the thread sits in Serve until it is told to stop.
  // Both steps are guarded since gtest runs TearDown even when SetUp ended at a failed ASSERT, and
  // destroying a thread that is still joinable would terminate the process.
  void TearDown() override {
    if (srv_) (void)srv_->Shutdown(std::chrono::seconds(5));
    if (serving_.joinable()) serving_.join();
  }
  // Sends one request to the running server. A transport failure is recorded as a non-fatal
  // failure and yields an empty Response, so the caller goes on and its own expectations fail as
  // well instead of dereferencing an error.
  testhttp::Response do_(std::string method, std::string target, Fields headers = {},
                         std::string body = {}) {
    auto r = testhttp::Do(srv_->Port(), {std::move(method), std::move(target), std::move(headers),
                                         std::move(body)});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : testhttp::Response{};
  }

  // Members are destroyed in reverse order, so the server goes before the router and the
  // configuration its handler was built from.
  config::Config cfg_;
  http::Router mux_;
  std::unique_ptr<http::Server> srv_;
  std::thread serving_;
  std::atomic<int> probed_ = 0;
};

// Meant for answers to requests that came without a forwarded https, since it also demands that
// Strict-Transport-Security is absent. With page set, the policy's text is left to the caller,
// because it holds a nonce that differs from answer to answer.
void expectSecurityHeaders(const testhttp::Response& r, bool page = false) {
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.Header("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  // A browser enforces every policy it receives, so a second one with default-src 'none' would
  // block the scripts that a page's own policy allows by nonce.
  EXPECT_EQ(r.Values("Content-Security-Policy").size(), 1u);
  if (!page) {
    EXPECT_EQ(r.Header("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
  }
  EXPECT_FALSE(r.Has("Strict-Transport-Security"));
}

TEST_F(Pipeline, EveryAnswerCarriesSecurityHeaders) {
  const Fields allowed = {{"Origin", std::string(kOrigin)}};
  struct Case {
    std::string name, method, target;
    Fields headers;
    int status;
    std::string body;
  };
  // The origin is compared as a whole, so a trailing slash is enough to refuse it. Methods are
  // case-sensitive in HTTP, which is why "post" gets no exemption as a safe method and is refused
  // for its missing Origin before the router sees it. With two Origin fields the foreign first one
  // decides, although the second is allowed.
  const Case cases[] = {
      {"health", "GET", "/healthz", {}, 200, "{\"status\":\"ok\"}\n"},
      {"favicon", "GET", "/favicon.ico", {}, 204, ""},
      {"no origin", "POST", "/probe", {}, 403, "missing Origin header\n"},
      {"empty origin", "POST", "/probe", {{"Origin", ""}}, 403, "missing Origin header\n"},
      {"foreign origin", "POST", "/probe", {{"Origin", "https://evil.example"}}, 403,
       "cross-origin request blocked\n"},
      {"trailing slash", "POST", "/probe", {{"Origin", std::string(kOrigin) + "/"}}, 403,
       "cross-origin request blocked\n"},
      {"default port spelled out", "POST", "/probe", {{"Origin", "http://localhost:8080:80"}}, 403,
       "cross-origin request blocked\n"},
      {"only the first Origin counts", "POST", "/probe",
       {{"Origin", "https://evil.example"}, {"Origin", std::string(kOrigin)}}, 403,
       "cross-origin request blocked\n"},
      {"lower-case method is not exempt", "post", "/probe", {}, 403, "missing Origin header\n"},
      {"DELETE is checked", "DELETE", "/healthz", {}, 403, "missing Origin header\n"},
      {"origin check before the router", "PUT", "/healthz", {}, 403, "missing Origin header\n"},
      {"letter case of the origin ignored", "POST", "/probe", {{"Origin", "https://app.EXAMPLE"}},
       200, "probed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = do_(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    expectSecurityHeaders(r);
  }
  // Only the last case in the table gets through to the probe, hence exactly one run.
  EXPECT_EQ(probed_, 1) << "a refused request must never reach its handler";

  // Past the origin check, the router decides.
  const auto put = do_("PUT", "/healthz", allowed);
  // The same PUT without an Origin got 403 in the table; 405 here shows that the origin check runs
  // first and the router second.
  EXPECT_EQ(put.status, 405);
  EXPECT_NE(put.Header("Allow").find("GET"), std::string::npos) << put.Header("Allow");
  expectSecurityHeaders(put);
  for (const char* m : {"GET", "HEAD", "OPTIONS"}) {
    SCOPED_TRACE(m);
    // Just the absence of a 403 is checked, as the status for each method is the router's
    // business.
    EXPECT_NE(do_(m, "/healthz").status, 403) << "safe methods need no Origin";
  }
}

TEST_F(Pipeline, StrictTransportSecurityOnlyBehindHTTPS) {
  struct Case {
    std::string name;
    Fields headers;
    bool hsts;
  };
  // The first field's whole value is compared with "https", ignoring case. "https, http" is
  // therefore no match, while a separate second field saying http changes nothing.
  const Case cases[] = {
      {"plain", {}, false},
      {"https", {{"X-Forwarded-Proto", "https"}}, true},
      {"any case", {{"X-Forwarded-Proto", "HTTPS"}}, true},
      {"list in one value", {{"X-Forwarded-Proto", "https, http"}}, false},
      {"first of two values", {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Proto", "http"}}, true},
      {"second of two values", {{"X-Forwarded-Proto", "http"}, {"X-Forwarded-Proto", "https"}}, false},
      {"padded", {{"X-Forwarded-Proto", "https "}}, true},  // the field value's edges are not part of it
      {"http", {{"X-Forwarded-Proto", "http"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = do_("GET", "/favicon.ico", c.headers);
    EXPECT_EQ(r.Has("Strict-Transport-Security"), c.hsts);
    if (c.hsts) {
      EXPECT_EQ(r.Header("Strict-Transport-Security"), "max-age=31536000");
    }
  }
  // Rejections further in carry it too.
  const auto refused = do_("POST", "/probe", {{"X-Forwarded-Proto", "https"}});
  // The probe is refused for its missing Origin, so the header has to be set outside the origin
  // check to appear here.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Header("Strict-Transport-Security"), "max-age=31536000");
}

// The test client is a loopback peer, which the default configuration trusts.
TEST_F(Pipeline, ClientAddressFromProxyOrPeer) {
  struct Case {
    std::string name;
    Fields headers;
    std::string want;
  };
  const Case cases[] = {
      {"peer", {}, "[127.0.0.1]"},
      {"empty header falls back to the peer", {{"X-Forwarded-For", ""}}, "[127.0.0.1]"},
      {"one value, as a proxy that overwrites sends it", {{"X-Forwarded-For", "203.0.113.7"}},
       "[203.0.113.7]"},
      {"the rightmost of a list", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "[10.0.0.1]"},
      {"fields are one list", {{"X-Forwarded-For", "198.51.100.2"}, {"X-Forwarded-For", "10.0.0.1"}},
       "[10.0.0.1]"},
      {"not an address", {{"X-Forwarded-For", "not-an-ip"}}, "[127.0.0.1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(do_("GET", "/ip", c.headers).body, c.want);
  }
}

TEST(ClientIP, WalksForwardedListOnlyFromTrustedPeers) {
  // Trusting a private IPv4 range and an IPv6 range gives the walk entries to skip. 2001:db9::
  // differs from 2001:db8:: within the first 32 bits, so it lies outside the second prefix.
  const netaddr::PrefixList trusted({*netaddr::ParsePrefix("10.0.0.0/8"),
                                     *netaddr::ParsePrefix("2001:db8::/32")});
  struct Case {
    std::string remote, forwarded, proto, want;
    bool https;
  };
  const Case cases[] = {
      // An untrusted peer's headers are ignored, whatever they say.
      {"192.0.2.9:1", "203.0.113.1", "https", "192.0.2.9", false},
      {"[2001:db9::1]:1", "203.0.113.1", "", "2001:db9::1", false},
      // From a trusted peer: the rightmost entry that is not a trusted proxy, trimmed.
      {"10.0.0.1:1", "203.0.113.1", "https", "203.0.113.1", true},
      {"10.0.0.1:1", " 203.0.113.1 ", "", "203.0.113.1", false},
      {"10.0.0.1:1", "203.0.113.1, 198.51.100.5", "", "198.51.100.5", false},  // appended by the proxy
      {"10.0.0.1:1", "203.0.113.1, 198.51.100.5, 10.9.9.9", "", "198.51.100.5", false},  // a chain
      {"[2001:db8::5]:1", "2001:db9::7,2001:db8::6", "", "2001:db9::7", false},
      {"[::ffff:10.0.0.1]:1", "203.0.113.1", "", "203.0.113.1", false},  // dual-stack view
      {"10.0.0.1:1", "10.1.1.1, 10.2.2.2", "", "10.1.1.1", false},  // all trusted: the leftmost
      // A malformed hop ends the walk at the peer: nothing left of it can be believed.
      {"10.0.0.1:1", "203.0.113.1, bogus", "", "10.0.0.1", false},
      {"10.0.0.1:1", "203.0.113.1:443", "", "10.0.0.1", false},
      {"10.0.0.1:1", "203.0.113.1,", "", "10.0.0.1", false},
      {"10.0.0.1:1", "bogus, 203.0.113.1", "", "203.0.113.1", false},  // left of the client: unread
      {"10.0.0.1:1", "", "HTTPS", "10.0.0.1", true},
      // The peer's own forms.
      {"192.0.2.1:443", "", "", "192.0.2.1", false},
      {"[::1]:5000", "", "", "::1", false},
      {"[fe80::1%eth0]:80", "", "", "fe80::1%eth0", false},
      {"::1", "", "", "::1", false},  // no port: kept whole
      {"[::1]", "", "", "[::1]", false},
      {"@unix", "", "", "@unix", false},
      {"", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " / " + c.forwarded);
    http::Request req;
    req.remote_addr = c.remote;
    // An empty string in the table stands for no header at all; a header that is present but empty
    // is covered by the pipeline test above.
    if (!c.forwarded.empty()) req.headers.Add("X-Forwarded-For", c.forwarded);
    if (!c.proto.empty()) req.headers.Add("X-Forwarded-Proto", c.proto);
    const auto got = resolveClient(req, trusted);
    EXPECT_EQ(got.IP, c.want);
    EXPECT_EQ(got.HTTPS, c.https);
    // Outside the pipeline nothing forwarded is believed.
    EXPECT_EQ(clientIP(req), resolveClient(req, {}).IP);
  }
}

TEST_F(Pipeline, BodyLimitAnswersThenCloses) {
  const Fields allowed = {{"Origin", std::string(kOrigin)}};
  const std::size_t mib = 1 << 20;
  // Exactly 1,048,576 bytes still pass, so the limit is inclusive; the handler answers with the
  // size it read.
  EXPECT_EQ(do_("POST", "/echo", allowed, std::string(mib, 'a')).body, std::to_string(mib));

  // A connection of its own is held here, because do_ hands back only the answer and could not
  // show that the server closes afterwards.
  auto conn = testhttp::Conn::Dial(srv_->Port());
  ASSERT_TRUE(conn);
  auto r = conn->Do({"POST", "/echo", allowed, std::string(mib + 1, 'a')});
  ASSERT_TRUE(r) << r.error().message();
  // One byte over the limit makes req.Body() fail inside the handler, so the client sees the
  // handler's own 400 and not an answer made by the server.
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "invalid body\n");
  expectSecurityHeaders(*r);
  EXPECT_TRUE(conn->WaitClosed(std::chrono::seconds(5)))
      << "the unread rest of the body must not be taken for the next request";

  // A body within the limit keeps the connection open for the next request.
  auto keep = testhttp::Conn::Dial(srv_->Port());
  ASSERT_TRUE(keep);
  ASSERT_TRUE(keep->Do({"POST", "/echo", allowed, "{}"}));
  // The second request goes out on the same connection, so it would fail if the server had closed
  // after the first.
  auto again = keep->Do({"GET", "/healthz", {}, {}});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status, 200);
}

TEST_F(Pipeline, HealthAndFavicon) {
  const auto h = do_("GET", "/healthz");
  EXPECT_EQ(h.Header("Content-Type"), "application/json");
  EXPECT_EQ(h.body, "{\"status\":\"ok\"}\n");
  const auto f = do_("GET", "/favicon.ico");
  EXPECT_EQ(f.status, 204);
  EXPECT_TRUE(f.body.empty());
  // The route is registered for GET alone, so a 200 here shows that HEAD is served by it too.
  const auto head = do_("HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
}

// Binary mode keeps line endings as they are, since the result is compared byte for byte with a
// served page. A file that cannot be opened gives an empty string, which the caller's search for
// the marks then catches.
std::string readSource(const std::string& name) {
  std::ifstream in(std::string(KIVARO_WEB_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(Pipeline, PagesCarryAFreshNonceInPolicyAndPage) {
  // Sixteen bytes make 22 base64 characters and two of padding, which is the shape captured here.
  // The \1 demands that the style nonce equals the script nonce.
  const std::regex policy(
      "default-src 'none'; script-src 'nonce-([A-Za-z0-9+/]{22}==)'; style-src 'nonce-\\1'; "
      "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
      "form-action 'self'");
  for (const std::string page : {"login", "register"}) {
    SCOPED_TRACE(page);
    const std::string source = readSource(page + ".html");
    ASSERT_NE(source.find("__NONCE__"), std::string::npos) << "the page is expected to use nonces";
    ASSERT_NE(source.find("__SITE_ORIGINS__"), std::string::npos);
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      const auto r = do_("GET", "/" + page);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
      expectSecurityHeaders(r, true);
      std::smatch m;
      // The match results point into this string, so it needs a name and must outlive them.
      const std::string csp = r.Header("Content-Security-Policy");
      ASSERT_TRUE(std::regex_match(csp, m, policy)) << csp;
      const std::string nonce = m[1];
      seen.insert(nonce);
      // The page as built, with every mark replaced by this answer's nonce, and the addresses
      // passkeys work at, escaped for the attribute they stand in.
      std::string want = source;
      // 9 is the length of __NONCE__. The search resumes behind the inserted nonce, so inserted
      // text is never scanned again.
      for (auto at = want.find("__NONCE__"); at != std::string::npos; at = want.find("__NONCE__", at))
        want.replace(at, 9, nonce), at += nonce.size();
      // The two origins are joined by one space; in the second, the quote becomes &#34; and the
      // ampersand &amp;, so neither can end or alter the attribute.
      const std::string origins = "http://localhost:8080 https://a.example/&#34;&amp;";
      const std::string mark = "__SITE_ORIGINS__";
      for (auto at = want.find(mark); at != std::string::npos; at = want.find(mark, at))
        want.replace(at, mark.size(), origins), at += origins.size();
      EXPECT_EQ(r.body, want);
    }
    EXPECT_EQ(seen.size(), 2u) << "each answer needs its own nonce";
  }
  const auto missing = do_("GET", "/missing");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "internal server error\n");
  // Checked without the page flag: the failed page carries the strict default policy and no nonce
  // policy.
  expectSecurityHeaders(missing);
}

// A handler that cannot go on (the random source failing while a nonce is made) costs that one
// request and nothing else.
TEST_F(Pipeline, FailedRequestIsDroppedServerStaysUp) {
  auto conn = testhttp::Conn::Dial(srv_->Port());
  ASSERT_TRUE(conn);
  // Without a timeout, a server that neither answered nor closed would hang the test instead of
  // failing it.
  conn->SetReadTimeout(std::chrono::seconds(5));
  auto r = conn->Do({"GET", "/nonce-fails", {}, {}});
  // Both outcomes are accepted: no answer at all, or some other answer followed by a close. What
  // must not arrive is the text written before the throw.
  if (r) {
    EXPECT_NE(r->body, "never sent");
  }
  EXPECT_TRUE(!r || conn->WaitClosed(std::chrono::seconds(5)));
  EXPECT_EQ(do_("GET", "/healthz").status, 200);
}

TEST(WriteJSON, EscapesAndKeepsOrder) {
  struct Case {
    std::string name;
    json::value in;
    std::string want;
  };
  json::object ordered;  // insertion order, as callers build map-like objects
  ordered["email"] = "a@b";
  ordered["roles"] = nullptr;
  ordered["user_id"] = 7;
  ordered["username"] = "ann";
  // The literal for the invalid byte is split after \xff because a hex escape would otherwise
  // swallow the b that follows. The big unsigned value is 2^64 - 1, which a signed 64-bit integer
  // cannot hold and a double would round.
  const Case cases[] = {
      {"markup", json::value("<script>&</script>"),
       R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"line separators", json::value("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
      {"controls", json::value("q\"\\\n\r\t\x01\x1f"), R"("q\"\\\n\r\t\u0001\u001f")"},
      {"unicode kept", json::value("caf\u00e9 \U0001F600"), "\"caf\u00e9 \U0001F600\""},
      {"invalid utf-8", json::value(std::string_view("a\xff" "b")), R"("a\ufffdb")"},
      {"order", ordered, R"({"email":"a@b","roles":null,"user_id":7,"username":"ann"})"},
      {"array", json::array{1, -2, true, "x", json::array{}, json::object{}},
       R"([1,-2,true,"x",[],{}])"},
      {"big unsigned", json::value(std::uint64_t(18446744073709551615ull)), "18446744073709551615"},
      {"fraction", json::value(0.25), "0.25"},
      {"whole double", json::value(3.0), "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeJSON(c.in), c.want + "\n");
    // Valid JSON that reads back to the same value (a whole double reads back as an integer).
    const auto back = json::parse(encodeJSON(c.in));
    // The invalid byte cannot survive the round trip either: it was written as U+FFFD and reads
    // back as that character.
    if (c.name != "invalid utf-8" && c.name != "whole double") {
      EXPECT_EQ(back, c.in);
    }
  }
  http::Response res;
  writeJSON(res, 201, ordered);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, encodeJSON(ordered));
}

TEST(CspNonce, FreshPaddedBase64) {
  const std::regex shape("[A-Za-z0-9+/]{22}==");
  const std::string a = CspNonce(), b = CspNonce();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  // Sixteen random bytes coming out equal twice is too unlikely to matter, so equal values would
  // mean the generator repeats itself.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kivaro::server
