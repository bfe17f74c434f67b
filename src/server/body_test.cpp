/*
 * Runs decodeJSON over two tables, one of bodies it must accept and one of bodies it must refuse,
 * then decodeBody over a request whose size limit changes. The table rows go through one helper,
 * which ties fixed member names to a set of outputs covering the three field kinds. Each row gets
 * fresh outputs, so what one body wrote cannot show up in the next row's result.
 */
#include "server/body.hpp"

#include <gtest/gtest.h>

namespace kivaro::server {
namespace {

struct Decoded {
  std::string email, token;
  // Starts at -1 so that a member absent or null shows as untouched, distinct from an id of 0.
  std::int64_t id = -1;
  std::optional<std::string> raw;
};

// The fields point into `d`, so a refused body can still leave values there:
// {"email":"a","invite_token":[]} fills email, then fails on the token.
bool decode(std::string_view body, Decoded& d) {
  return decodeJSON(body, {{"email", &d.email},
                           {"invite_token", &d.token},
                           {"user_id", &d.id},
                           {"response", &d.raw}});
}

TEST(DecodeJSON, AcceptsLenientBodies) {
  struct Case {
    std::string name, body, email;
    std::int64_t id;
    std::optional<std::string> raw;
  };
  // In the row with 1e400, the braces and brackets take the depth to 1 and 2; the string is
  // skipped whole, so its own "}]" closes nothing, and the last "}" brings the depth to 0.
  const Case cases[] = {
      {"plain", R"({"email":"a@x.org","user_id":7})", "a@x.org", 7, std::nullopt},
      {"names ignore letter case", R"({"EMAIL":"a@x.org","User_Id":7})", "a@x.org", 7, std::nullopt},
      {"unknown members ignored, even odd ones", R"({"x":[1,{"y":null}],"email":"e"})", "e", -1,
       std::nullopt},
      {"the later spelling wins", R"({"email":"one","Email":"two"})", "two", -1, std::nullopt},
      {"null leaves a field alone", R"({"email":null,"user_id":null})", "", -1, std::nullopt},
      {"nothing after the first value is read", R"({"email":"a"} {"email":"b"} garbage)", "a", -1,
       std::nullopt},
      {"raw keeps any value", R"({"response":{"id":"abc","n":[1,2]}})", "", -1,
       R"({"id":"abc","n":[1,2]})"},
      {"raw keeps null as null", R"({"response":null})", "", -1, "null"},
      // As sent: a number no double holds stays a number, and blanks inside stay.
      {"raw keeps the bytes as sent",
       R"({ "response" : { "x": [1e400, "a\"}]", -1e400] } , "email":"e"})", "e", -1,
       R"({ "x": [1e400, "a\"}]", -1e400] })"},
      {"raw scalar before the end", R"({"response":12 ,"email":"e"})", "e", -1, "12"},
      {"raw scalar at the end", R"({"response":-0.5e-3})", "", -1, "-0.5e-3"},
      // A name given twice: the later value, as the other members read it.
      {"raw of a name given twice", R"({"response":[1],"Email":"x","response":{"b":2}})", "x", -1,
       R"({"b":2})"},
      {"raw under an escaped name", R"({"resp\u006fnse":"\u00e9"})", "", -1, R"("\u00e9")"},
      {"top-level null is an empty object", "null", "", -1, std::nullopt},
      {"negative and extreme integers", R"({"user_id":-9223372036854775808})", "", INT64_MIN,
       std::nullopt},
      {"escaped text", R"({"email":"a\u00e9\"b"})", "a\xc3\xa9\"b", -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d;
    // Stops the whole test at the first refusal, since outputs mean nothing after one.
    ASSERT_TRUE(decode(c.body, d));
    EXPECT_EQ(d.email, c.email);
    EXPECT_EQ(d.id, c.id);
    EXPECT_EQ(d.raw, c.raw);
  }
}

TEST(DecodeJSON, RefusesWhatDoesNotDecode) {
  // Well-formed, and 101 levels deep once inside the object, so only the parser's bound of 64
  // refuses it, before any member is matched.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // 9223372036854775808 is one past the int64 maximum and parses as unsigned. The raw NUL body
  // passes its length, 15, because a plain literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"blank", "  \n"},
      {"not JSON", "email=a"},
      {"cut off", R"({"email":"a)"},
      {"array", R"([{"email":"a"}])"},
      {"string", R"("a@x.org")"},
      {"number for a string", R"({"email":5})"},
      {"object for a string", R"({"email":{}})"},
      {"string for a number", R"({"user_id":"5"})"},
      {"fraction", R"({"user_id":1.0})"},
      {"exponent", R"({"user_id":1e2})"},
      {"beyond 64 bits", R"({"user_id":9223372036854775808})"},
      {"boolean for a number", R"({"user_id":true})"},
      {"escaped NUL", R"({"email":"a\u0000@x.org"})"},
      {"raw NUL", std::string("{\"email\":\"a\0b\"}", 15)},
      {"invalid UTF-8", "{\"email\":\"a\xff\xfe\"}"},
      {"deep nesting in an ignored member", R"({"x":)" + deep + "}"},
      {"wrong type after a good member", R"({"email":"a","invite_token":[]})"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    Decoded d;
    EXPECT_FALSE(decode(body, d));
  }
}

TEST(DecodeBody, OverTheLimitIsInvalid) {
  http::Request req;
  req.SetBody(R"({"email":"a"})", false);
  // The body is 13 bytes, so a limit of 4 refuses it.
  req.SetBodyLimit(4);
  Decoded d;
  EXPECT_FALSE(decodeBody(req, {{"email", &d.email}}));
  // The limit counts when the body is read, so raising it lets the same request decode.
  req.SetBodyLimit(1 << 20);
  EXPECT_TRUE(decodeBody(req, {{"email", &d.email}}));
  EXPECT_EQ(d.email, "a");
}

}  // namespace
}  // namespace kivaro::server
