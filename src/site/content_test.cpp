/*
 * Runs the content routes on a real HTTP server against a real database and a throwaway directory,
 * and checks what a client gets back: sign-in redirects, the filled-in index page, assets, refused
 * paths, conditional requests and byte ranges. The fixture builds files, user, session and server
 * in that order. A test then sends requests with or without the session cookie and, where logging
 * matters, reads the captured log lines. The directory is read on each request, so a test can
 * alter files while the server runs and see the effect in its next answer.
 */
#include "site/content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "http/server.hpp"
#include "server/mount.hpp"
#include "server/pipeline.hpp"
#include "session/session_users.hpp"
#include "session/cookie.hpp"
#include "session/middleware.hpp"
#include "session/session.hpp"
#include "session/store.hpp"
#include "testhttp/client.hpp"
#include "testsupport/postgres_test.hpp"
#include "user/store.hpp"

namespace kivaro::site {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testhttp::Fields;

// The cookies made in `issue` and both session middlewares must share this key; with a different
// one the requests of `signedIn` would count as anonymous.
const std::string kKey = "0123456789abcdef0123456789abcdef";
// Every file's modification time: Tue, 02 Jan 2024 03:04:05 GMT.
constexpr time_t kMTime = 1704164645;
// Must name the same second as `kMTime`: the tests compare it with Last-Modified as text and send
// it back in conditional headers.
const std::string kModified = "Tue, 02 Jan 2024 03:04:05 GMT";
// The words "TOP SECRET" are what the traversal and link tests search answers for, so no page or
// asset served here may contain them.
const std::string kSecret = "TOP SECRET, outside the content directory";
// The length is passed explicitly because the text holds NUL bytes; without it the string would
// end at the first one.
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Writes the file and then pins its modification time, which makes Last-Modified predictable.
void writeFile(const fs::path& p, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement. Were it
  // still open when the time is set below, the late write would move the time again.
  std::ofstream(p, std::ios::binary) << text;
  // Access time first, modification time second; the zero nanoseconds put the file exactly on the
  // second that an HTTP date can express.
  const timespec times[2] = {{kMTime, 0}, {kMTime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// The content routes behind the global pipeline on a real server, a content directory with a
// secret beside it, and a signed-in user whose name needs escaping.
class ContentTest : public testsupport::PostgresTest {
 protected:
  // Must run the base first, since `RawSQL` and `pool()` are used below. The server comes last,
  // when the files, the user row and the cookie it will be asked about exist.
  void SetUp() override {
    PostgresTest::SetUp();
    // A writable array, because `mkdtemp` replaces the X's in place with the name it made.
    char tmpl[] = "/tmp/kivaro-content-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // One level below the temporary root, so that `../secret.txt` from here names a real file. An
    // escape would then show the secret rather than fail for want of a target.
    dir_ = root_ / "content";
    fs::create_directories(dir_ / "sub");
    writeFile(root_ / "secret.txt", kSecret);
    writeFile(dir_ / "index.html",
              "<script nonce=\"__NONCE__\"></script><style nonce=\"__NONCE__\"></style>"
              "<p>Hello __USERNAME__</p>");
    writeFile(dir_ / "app.js", "console.log('hi');\n");
    // Has no extension, so the type cannot come from the name and must be sniffed from the bytes.
    writeFile(dir_ / "data", kPNG);
    // Twenty bytes, each different, so a wrong offset or length shows in the body that
    // `ByteRanges` compares.
    writeFile(dir_ / "range.txt", "0123456789abcdefghij");
    writeFile(dir_ / "sub" / "page.txt", "in sub\n");
    // A relative link whose target is in the same directory, the kind that must still be followed.
    fs::create_symlink("app.js", dir_ / "link.js");

    // The name could never pass registration; it stands for whatever the row holds.
    ASSERT_TRUE(RawSQL("INSERT INTO users (id, email, username, username_ci, webauthn_handle) "
                       "VALUES (5, 'a@example.org', '<b>&''\"__NONCE__', 'x', '\\x01')"));
    cookie_ = issue(5);

    config::Config cfg;
    cfg.ContentDir = dir_.string();
    // The mux holds just these two routes, so any GET path outside /assets/ ends at the index
    // handler.
    mux_ = std::make_unique<http::Router>();
    mountContent(*mux_, dir_.string(), user::NewStore(pool()), capture_.logger(),
                 session::Middleware(session::SessionUsers(pool()).Loader(), kKey, capture_.logger()),
                 session::Middleware(session::NewStore(pool()), kKey, capture_.logger()),
                 session::Require);
    server_ = std::make_unique<http::Server>(server::GlobalMiddleware(cfg)(mux_->AsHandler()));
    // Port 0 lets the system pick a free one, which `get` reads back with `Port()`. Listening
    // before the thread starts means the port is already bound when the first request goes out.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }

  void TearDown() override {
    // gtest calls this even after a fatal failure in `SetUp`, so the server may not exist and the
    // thread may not have started. Shutdown precedes the join because the thread runs `Serve`.
    if (server_) (void)server_->Shutdown(2s);
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    // The error code overload does not throw when something cannot be removed.
    fs::remove_all(root_, ec);
  }

  // A live session for the user: the "Cookie" header value.
  std::string issue(std::int64_t userID) {
    // The user id is not checked against the users table here, which lets
    // `MissingUserRedirectsAndKeepsTheCookie` make a session for user 999.
    session::Session s;
    s.ID = *session::GenerateID();
    s.UserID = userID;
    s.CreatedAt = timefmt::Now();
    // One hour ahead, so the session stays live for the length of a test.
    s.ExpiresAt = s.CreatedAt + 1h;
    EXPECT_TRUE(session::NewStore(pool()).Create({}, s));
    return "sid=" + session::CookieValue(s.ID, kKey);
  }

  testhttp::Response get(const std::string& target, Fields headers = {},
                         const std::string& method = "GET") {
    // A transport failure is recorded and an empty response returned, so the caller's own checks
    // go on and fail without dereferencing a missing result. Redirects are seen as sent, which the
    // 301 and 302 checks depend on.
    auto r = testhttp::Do(server_->Port(), {.method = method, .target = target, .headers = headers, .body = ""});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : testhttp::Response{};
  }
  testhttp::Response signedIn(const std::string& target, Fields headers = {},
                              const std::string& method = "GET") {
    // `headers` is taken by value, so the cookie joins this request's list and leaves the caller's
    // table untouched.
    headers.emplace_back("Cookie", cookie_);
    return get(target, std::move(headers), method);
  }

  // Parses each captured line as one JSON object; a line that is not JSON throws and fails the
  // test. The session middlewares log to the same capture, so a count of lines covers them as well
  // as the index handler.
  std::vector<json::object> logs() const {
    std::vector<json::object> out;
    for (const auto& line : capture_.Lines()) out.push_back(json::parse(line).as_object());
    return out;
  }

  fs::path root_, dir_;
  std::string cookie_;
  logging::Capture capture_;
  // Members are destroyed in reverse order: the thread, then the server, then the router and the
  // capture. The thread must have been joined by then, since destroying a joinable `std::thread`
  // ends the process.
  std::unique_ptr<http::Router> mux_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

TEST_F(ContentTest, AnonymousVisitorsAreSentToSignIn) {
  // The last target looks like an API route, but none is mounted here, so it falls to the index
  // handler like the others.
  for (const char* target : {"/", "/some/deep/path", "/index.html", "/auth/webauthn/login/begin"}) {
    SCOPED_TRACE(target);
    const auto r = get(target);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.Header("Location"), "/login");
    EXPECT_FALSE(r.Has("Set-Cookie"));
  }
  // Assets sit behind `session::Require`, which answers 401 instead of redirecting.
  const auto asset = get("/assets/app.js");
  EXPECT_EQ(asset.status, 401);
  EXPECT_EQ(asset.body, "unauthorized\n");
  // An anonymous visit is ordinary and must leave no error line.
  EXPECT_TRUE(logs().empty());
}

TEST_F(ContentTest, IndexIsFilledInForTheUser) {
  const auto r = signedIn("/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  // The nonce is 16 bytes in base64: 22 characters and two of padding. It is captured twice
  // because the script and style sources must carry the same value.
  const std::regex csp(
      "default-src 'none'; script-src 'nonce-([A-Za-z0-9+/]{22}==)' 'self' 'wasm-unsafe-eval'; "
      "style-src 'nonce-([A-Za-z0-9+/]{22}==)'; connect-src 'self'; img-src 'self' data:; "
      "frame-ancestors 'none'; base-uri 'none'");
  std::smatch m;
  const std::string policy = r.Header("Content-Security-Policy");
  ASSERT_TRUE(std::regex_match(policy, m, csp)) << policy;
  const std::string nonce = m[1];
  EXPECT_EQ(m[2], nonce);
  // The name is escaped, and a placeholder inside it is not replaced again.
  EXPECT_EQ(r.body, "<script nonce=\"" + nonce + "\"></script><style nonce=\"" + nonce +
                        "\"></style><p>Hello &lt;b&gt;&amp;&#39;&#34;__NONCE__</p>");

  const auto again = signedIn("/other/path");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body.find(nonce), std::string::npos) << "each answer has its own nonce";
  // The searched text is 13 characters, 9 for the placeholder and 4 for the closing tag, so a
  // match at size minus 13 is the very end of the page: the placeholder that came from the user's
  // name, left alone.
  EXPECT_EQ(again.body.find("__NONCE__</p>"), again.body.size() - 13);
}

TEST_F(ContentTest, IndexWithoutPlaceholdersIsSentUnchanged) {
  // Replaces the page after the server has started; the next request must already see it.
  writeFile(dir_ / "index.html", "<h1>static</h1>\n");
  const auto r = signedIn("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<h1>static</h1>\n");
}

TEST_F(ContentTest, MissingUserRedirectsAndKeepsTheCookie) {
  const std::string orphan = issue(999);
  // The second round proves the session survived the first. Had it been dropped, the visitor would
  // be anonymous, the redirect would look the same, and just one line would be logged.
  for (int i = 0; i < 2; ++i) {
    const auto r = get("/", {{"Cookie", orphan}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.Header("Location"), "/login");
    EXPECT_FALSE(r.Has("Set-Cookie"));
  }
  const auto lines = logs();
  ASSERT_EQ(lines.size(), 2u) << "one line per request";
  EXPECT_EQ(lines[0].at("level").as_string(), "ERROR");
  EXPECT_EQ(lines[0].at("msg").as_string(), "user lookup failed");
  EXPECT_EQ(lines[0].at("user_id").as_int64(), 999);
  EXPECT_TRUE(lines[0].contains("error"));
}

TEST_F(ContentTest, MissingIndexIsUnavailableAndAssetsAreNotFound) {
  // Removes the directory itself, so opening it fails, not merely the lookup of a file in it.
  fs::remove_all(dir_);
  const auto r = signedIn("/");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "content unavailable\n");
  const auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("level").as_string(), "ERROR");
  EXPECT_EQ(lines[0].at("msg").as_string(), "content index missing");
  EXPECT_EQ(lines[0].at("path").as_string(), (dir_ / "index.html").string());

  EXPECT_EQ(signedIn("/assets/x").status, 404);
}

TEST_F(ContentTest, AssetsAreServedOrNotFound) {
  struct Case {
    std::string target;
    int status;
    std::string type, body;
  };
  // An encoded slash is decoded before the path is split, so `sub%2Fpage.txt` names the same file
  // as `sub/page.txt`. A directory can be opened but is not a regular file, hence 404 and no
  // listing.
  const Case cases[] = {
      {"/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log('hi');\n"},
      {"/assets/link.js", 200, "text/javascript; charset=utf-8", "console.log('hi');\n"},
      {"/assets/data", 200, "image/png", kPNG},
      {"/assets/sub/page.txt", 200, "text/plain; charset=utf-8", "in sub\n"},
      {"/assets/sub%2Fpage.txt", 200, "text/plain; charset=utf-8", "in sub\n"},
      {"/assets/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/assets/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/assets/sub/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/assets/sub", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = signedIn(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    if (c.status == 200) {
      // Holds for `link.js` too, because the time is read from the opened descriptor and so
      // belongs to the link's target.
      EXPECT_EQ(r.Header("Last-Modified"), kModified);
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
    }
  }
  // HEAD reaches the route registered for GET and reports the 19 bytes of `app.js` without sending
  // them.
  const auto head = signedIn("/assets/app.js", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "19");
  EXPECT_EQ(head.body, "");
}

TEST_F(ContentTest, TheTemplateIsNeverAnAsset) {
  const auto r = signedIn("/assets/index.html?v=1");
  EXPECT_EQ(r.status, 301);
  // The query is carried over: "./" plus "?" plus "v=1". From /assets/index.html this leads to
  // /assets/, which the last check shows is a 404, so following the redirect does not reveal the
  // raw template either.
  EXPECT_EQ(r.Header("Location"), "./?v=1");
  EXPECT_EQ(r.body.find("__USERNAME__"), std::string::npos);
  EXPECT_EQ(signedIn("/assets/").status, 404);
}

TEST_F(ContentTest, TraversalNeverLeavesTheDirectory) {
  for (const char* target :
       {"/assets/../secret.txt", "/assets/%2e%2e/secret.txt", "/assets/..%2fsecret.txt",
        "/assets/%2e%2e%2f%2e%2e%2fsecret.txt", "/assets/sub/..%2F..%2F..%2Fsecret.txt",
        "/assets//../secret.txt", "/assets/..\\secret.txt", "/assets/%00../secret.txt"}) {
    SCOPED_TRACE(target);
    const auto r = signedIn(target);
    // The exact status is left open, since the router may answer some of these before the asset
    // handler sees them.
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body.find("TOP SECRET"), std::string::npos);
  }
  // Paths that reach the handler without the router's cleaning are cleaned there.
  const http::Handler asset = contentAsset(dir_.string());
  for (const char* path : {"/assets/../secret.txt", "/assets/../../content/../secret.txt",
                           "/assets/sub/../../../secret.txt", "/assets/../content/app.js"}) {
    // Called directly, without router, session or guard. `assetPath` refuses a segment that starts
    // with a dot, even in `../content/app.js`, which would come back inside the directory.
    SCOPED_TRACE(path);
    http::Request req;
    req.method = "GET";
    req.path = path;
    http::Response res;
    asset(req, res);
    // The handler only names the file to be sent, so its path is checked in place of a body. A
    // refusal leaves `res.file` unset and is compared as an empty string.
    EXPECT_NE(res.file ? res.file->path : "", (root_ / "secret.txt").string());
    if (res.file) {
      EXPECT_TRUE(res.file->path.starts_with(dir_.string() + "/")) << res.file->path;
    }
  }
}

// Hidden names and links out of the directory are missing files, whatever lies behind them.
TEST_F(ContentTest, DotSegmentsAndEscapingLinksAreNotFound) {
  fs::create_directories(dir_ / ".git");
  writeFile(dir_ / ".git" / "config", kSecret);
  writeFile(dir_ / ".env", kSecret);
  writeFile(dir_ / "sub" / ".htpasswd", kSecret);
  fs::create_symlink(root_ / "secret.txt", dir_ / "absolute.txt");
  fs::create_symlink("../secret.txt", dir_ / "relative.txt");
  fs::create_symlink("../../secret.txt", dir_ / "sub" / "up.txt");
  // `outside/content/app.js` leaves through this link and comes back to a real asset. It is
  // refused all the same, because RESOLVE_BENEATH judges each step of the walk and not just where
  // it ends.
  fs::create_symlink(root_, dir_ / "outside");
  fs::create_symlink("/proc/self/cwd", dir_ / "magic");
  fs::create_symlink("sub", dir_ / "inside");  // stays in the directory: followed
  for (const char* target :
       {"/assets/.env", "/assets/.git/config", "/assets/sub/.htpasswd", "/assets/%2eenv",
        "/assets/absolute.txt", "/assets/relative.txt", "/assets/sub/up.txt",
        "/assets/outside/secret.txt", "/assets/outside/content/app.js", "/assets/magic/app.js"}) {
    SCOPED_TRACE(target);
    const auto r = signedIn(target);
    EXPECT_EQ(r.status, 404);
    // The same text as for a name that does not exist, so the answer does not tell that something
    // is there.
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  EXPECT_EQ(signedIn("/assets/inside/page.txt").body, "in sub\n");

  // The index page is read the same way.
  fs::remove(dir_ / "index.html");
  // The old page is removed first because a link cannot be created over an existing name. The
  // page's reader also opens through `openBeneath`, so the refusal turns into the 503 of an
  // unreadable index.
  fs::create_symlink(root_ / "secret.txt", dir_ / "index.html");
  const auto page = signedIn("/");
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.body.find("TOP SECRET"), std::string::npos);
}

TEST_F(ContentTest, ConditionalRequests) {
  struct Case {
    std::string name;
    Fields headers;
    int status;
  };
  // All cases are judged against 2 January 2024, 03:04:05. The two-digit year 24 is below 70 and
  // so means 2024. An If-None-Match header keeps If-Modified-Since from being looked at, even when
  // its tag does not match.
  const Case cases[] = {
      {"modified since an older date", {{"If-Modified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"}}, 200},
      {"not modified since", {{"If-Modified-Since", kModified}}, 304},
      {"not modified, RFC 850 date", {{"If-Modified-Since", "Tuesday, 02-Jan-24 03:04:05 GMT"}}, 304},
      {"not modified, asctime date", {{"If-Modified-Since", "Tue Jan  2 03:04:05 2024"}}, 304},
      {"unreadable date is ignored", {{"If-Modified-Since", "yesterday"}}, 200},
      {"any tag matches", {{"If-None-Match", "*"}}, 304},
      {"a tag that cannot match wins over the date",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kModified}}, 200},
      {"unmodified since an older date fails", {{"If-Unmodified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"}}, 412},
      {"unmodified since", {{"If-Unmodified-Since", kModified}}, 200},
      {"if-match with a tag we do not have", {{"If-Match", "\"abc\""}}, 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = signedIn("/assets/app.js", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      // Last-Modified is set before the preconditions are judged, so a 304 still carries it.
      EXPECT_EQ(r.Header("Last-Modified"), kModified);
    }
  }
}

TEST_F(ContentTest, ByteRanges) {
  struct Case {
    std::string name;
    Fields headers;
    int status;
    std::string contentRange, body;
  };
  // With 20 bytes, `-3` starts at 20 - 3 = 17, and `18-99` is cut to the last byte, 19. `20-`
  // overlaps nothing and gives 416, while a header that cannot be read gives the whole file.
  // `0-,0-` asks for 40 bytes of 20 and is ignored as well.
  const Case cases[] = {
      {"first bytes", {{"Range", "bytes=0-4"}}, 206, "bytes 0-4/20", "01234"},
      {"open end", {{"Range", "bytes=15-"}}, 206, "bytes 15-19/20", "fghij"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "bytes 17-19/20", "hij"},
      {"end past the file is cut", {{"Range", "bytes=18-99"}}, 206, "bytes 18-19/20", "ij"},
      {"unit in any case, spaces", {{"Range", "Bytes= 2-3 "}}, 206, "bytes 2-3/20", "23"},
      {"start past the end", {{"Range", "bytes=20-"}}, 416, "bytes */20", "invalid range: failed to overlap\n"},
      {"zero suffix", {{"Range", "bytes=-0"}}, 416, "bytes */20", "invalid range: failed to overlap\n"},
      {"malformed is ignored", {{"Range", "bytes=abc"}}, 200, "", "0123456789abcdefghij"},
      {"backwards is ignored", {{"Range", "bytes=5-2"}}, 200, "", "0123456789abcdefghij"},
      {"other unit is ignored", {{"Range", "items=0-1"}}, 200, "", "0123456789abcdefghij"},
      {"overlapping beyond the size is ignored", {{"Range", "bytes=0-,0-"}}, 200, "", "0123456789abcdefghij"},
      {"if-range with the date", {{"Range", "bytes=0-1"}, {"If-Range", kModified}}, 206, "bytes 0-1/20", "01"},
      {"if-range with another date",
       {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 01 Jan 2024 00:00:00 GMT"}}, 200, "", "0123456789abcdefghij"},
      {"if-range with a tag", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}, 200, "", "0123456789abcdefghij"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = signedIn("/assets/range.txt", c.headers);
    EXPECT_EQ(r.status, c.status);
    // A missing header is expected to read as an empty string, so the 200 cases also prove that no
    // Content-Range was sent.
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 206) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }

  // Two ranges of 2 bytes, 0-1 and 18-19, add up to 4 of 20 and are therefore sent as parts, in
  // the order asked for.
  const auto multi = signedIn("/assets/range.txt", {{"Range", "bytes=0-1,-2"}});
  ASSERT_EQ(multi.status, 206);
  std::smatch m;
  const std::string type = multi.Header("Content-Type");
  // The boundary is random for each answer, so it is taken from the header and the expected body
  // is built around it.
  ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/byteranges; boundary=([0-9a-f]+)"))) << type;
  const std::string b = m[1];
  EXPECT_EQ(multi.body, "--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/20\r\n\r\n01\r\n"
                        "--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 18-19/20\r\n\r\nij\r\n"
                        "--" + b + "--\r\n");
}

}  // namespace
}  // namespace kivaro::site
