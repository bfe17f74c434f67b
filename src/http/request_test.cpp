/*
 * Checks how a request is taken apart, from the raw head down to single values. The
 * ParseRequestHead and ParseTarget cases feed in text and compare either the decoded parts or the
 * kind of error. The Request and Headers cases build their objects by hand, so they exercise
 * Query, Cookies, Body and Set without a parser in between.
 */
#include <gtest/gtest.h>

#include "http/parse.hpp"
#include "http/request.hpp"

namespace kivaro::http {
namespace {

TEST(ParseRequestHead, AcceptsWhatTheServerAccepts) {
  // The path arrives decoded, so %2F becomes a plain slash and %7e a tilde, while target and
  // raw_query keep their escapes. The text after the blank line must not disturb the head.
  auto req = ParseRequestHead(
      "pOsT http://example.org/a%2Fb/%7e?q=1%202 HTTP/1.1\r\nHost: x\r\nCookie: a=1\r\ncookie: b=2\r\n"
      "Folded: 1\r\n  2\r\n\r\nbody");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->method, "pOsT");
  EXPECT_EQ(req->target, "http://example.org/a%2Fb/%7e?q=1%202");
  EXPECT_EQ(req->path, "/a/b/~");
  EXPECT_EQ(req->raw_query, "q=1%202");
  EXPECT_EQ(req->headers.Values("COOKIE"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(req->headers.Get("Folded"), "1 2");  // an old-style fold never brings a line break in
}

TEST(ParseRequestHead, RefusesMalformedAndOversizedHeads) {
  std::string fields;
  // These 101 short fields come to 900 bytes in all, far less than the 20000-byte value in the
  // "too long" case, so it is their number that is tested here.
  for (int i = 0; i < 101; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string name, in;
    const Sentinel* want;
  };
  const Case cases[] = {
      {"no request line", "\r\n\r\n", &ErrBadRequest},
      {"no version", "GET /\r\n\r\n", &ErrBadRequest},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\n\r\n", &ErrBadRequest},
      {"bad escape", "GET /%4 HTTP/1.1\r\n\r\n", &ErrBadRequest},
      {"field without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", &ErrBadRequest},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", &ErrBadRequest},
      {"not chunked at the end", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", &ErrBadRequest},
      {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", &ErrBadRequest},
      {"incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", &ErrBadRequest},
      {"empty", "", &ErrBadRequest},
      {"too many fields", "GET / HTTP/1.1\r\n" + fields + "\r\n", &ErrHeaderTooLarge},
      {"too long", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", &ErrHeaderTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRequestHead(c.in);
    ASSERT_FALSE(got);
    // Compares the kind of error, so the wording of a message may change freely.
    EXPECT_TRUE(got.error().is(*c.want)) << got.error().message();
  }
}

TEST(ParseTarget, SplitsAndDecodes) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string path, query;
  };
  // The %00 case gives its length, 2, because a string built from the bare literal would stop at
  // the NUL. The second '?' in "/a?b?c" belongs to the query, as only the first one splits.
  const Case cases[] = {
      {"/", true, "/", ""},
      {"/a?", true, "/a", ""},
      {"/a?b?c", true, "/a", "b?c"},
      {"/%41%2f%2F", true, "/A//", ""},
      {"/a+b", true, "/a+b", ""},  // "+" is a space only in queries
      {"/%00", true, std::string("/\0", 2), ""},
      {"https://h:8080", true, "/", ""},
      {"https://h?x=1", true, "/", "x=1"},
      {"*", true, "*", ""},
      {"", false, "", ""},
      {"a/b", false, "", ""},
      {"://h/", false, "", ""},
      {"/%", false, "", ""},
      {"/%g0", false, "", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.in);
    ASSERT_EQ(t.has_value(), c.ok) << c.in;
    // A refused target has no value to look into; the ASSERT above has already checked that
    // refusal was expected.
    if (!t) continue;
    EXPECT_EQ(t->path, c.path) << c.in;
    EXPECT_EQ(t->raw_query, c.query) << c.in;
  }
  // The line break comes out as %0D%0A, so a decoded path cannot break the Location header in two.
  // The accented letter is two UTF-8 bytes and so two escapes.
  EXPECT_EQ(EscapePath("/a b/%?#\r\n/é/~ok"), "/a%20b/%25%3F%23%0D%0A/%C3%A9/~ok");
}

TEST(Request, QueryAndCookies) {
  Request req;
  // In the first pair %2B decodes to '+' and the bare '+' to a space, giving "a+b c". In the last,
  // the raw '=' splits before %3D is decoded, so the key is "x=y".
  req.raw_query = "token=a%2Bb+c&empty=&flag&token=second&bad=%zz&bad=good&&x%3Dy=1";
  struct QCase {
    std::string_view name;
    std::optional<std::string> want;
  };
  const QCase queries[] = {
      {"token", "a+b c"},  // first value wins, fully decoded
      {"empty", ""},
      {"flag", ""},
      {"bad", "good"},  // an undecodable value is skipped
      {"x=y", "1"},
      {"missing", std::nullopt},
  };
  for (const auto& q : queries) EXPECT_EQ(req.Query(q.name), q.want) << q.name;

  req.headers.Add("Cookie", "sid=abc.def; theme=\"dark\";  sid=second ;flag; =novalue; a=b=c");
  // A second field under another letter case: its values must follow those of the first.
  req.headers.Add("cookie", "sid=third");
  EXPECT_EQ(req.Cookies("sid"), (std::vector<std::string>{"abc.def", "second", "third"}));
  EXPECT_EQ(req.Cookies("theme"), (std::vector<std::string>{"\"dark\""}));  // as sent
  EXPECT_EQ(req.Cookies("flag"), (std::vector<std::string>{""}));
  EXPECT_EQ(req.Cookies("a"), (std::vector<std::string>{"b=c"}));
  EXPECT_TRUE(req.Cookies("none").empty());
}

TEST(Request, BodyLimit) {
  Request req;
  req.SetBody("12345", false);
  EXPECT_EQ(*req.Body(), "12345");
  EXPECT_FALSE(req.BodyLimitHit());
  // Five bytes against a limit of 5 pass, since only a larger body is refused; a limit of 4 then
  // fails the same body.
  req.SetBodyLimit(5);
  EXPECT_TRUE(req.Body());
  req.SetBodyLimit(4);
  auto body = req.Body();
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(ErrBodyTooLarge));
  EXPECT_TRUE(req.BodyLimitHit());

  Request cut;  // the server stopped reading: no limit makes it whole again
  cut.SetBody("partial", true);
  cut.SetBodyLimit(1 << 30);
  EXPECT_FALSE(cut.Body());
  EXPECT_TRUE(cut.BodyLimitHit());
}

TEST(Headers, SetReplacesEveryValueInPlace) {
  Headers h;
  h.Add("A", "1");
  h.Add("Set-Cookie", "x");
  h.Add("B", "2");
  h.Add("set-cookie", "y");
  h.Set("SET-COOKIE", "z");
  ASSERT_EQ(h.All().size(), 3u);
  // The field takes the spelling given to Set, at index 1 where the first one stood.
  EXPECT_EQ(h.All()[1].first, "SET-COOKIE");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string_view>{"z"}));
  h.Del("a");
  EXPECT_FALSE(h.Has("A"));
  EXPECT_EQ(h.Get("missing"), "");
}

}  // namespace
}  // namespace kivaro::http
