/*
 * Logs through an in-memory Capture and parses the lines back as JSON, so that the tests judge
 * what a reader of the log would see: key order, value types and repaired text. One test instead
 * points the process's standard output at a temporary file, to check that lines from several
 * threads stay whole. The fatal line is matched against a pattern, because its timestamp changes.
 */
#include "logging/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace kivaro::logging {
namespace {

namespace json = boost::json;

inline constexpr Sentinel ErrBoom{"boom"};

json::object parseLine(const std::string& line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The first newline being the last character proves there is no other inside the record.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per record";
  json::error_code ec;
  auto v = json::parse(line, ec);
  EXPECT_FALSE(ec) << line;
  // A line that fails to parse yields an empty object, so a later at() on it throws and ends the
  // test.
  return v.is_object() ? v.as_object() : json::object{};
}

TEST(Logger, KeysInOrderAndValuesTyped) {
  Capture cap;
  const Logger log = cap.logger(Level::Debug);
  log.Warn("login: refused", {{"user_id", 42},
                              {"delta", -7},
                              {"error", Error(ErrBoom).Wrap("verify")},
                              {"took", std::chrono::milliseconds(3)},
                              {"ok", false},
                              {"ratio", 0.5},
                              {"none", nullptr},
                              {"name", std::string_view("ann")}});
  ASSERT_EQ(cap.Lines().size(), 1u);
  const auto obj = parseLine(cap.Lines()[0]);
  std::vector<std::string> keys;
  for (const auto& kv : obj) keys.emplace_back(kv.key());
  // Boost.JSON keeps object members in insertion order, so this compares the order in the written
  // line.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "user_id", "delta", "error",
                                            "took", "ok", "ratio", "none", "name"}));
  EXPECT_TRUE(std::regex_match(std::string(obj.at("time").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")))
      << obj.at("time");
  EXPECT_EQ(obj.at("level"), "WARN");
  EXPECT_EQ(obj.at("msg"), "login: refused");
  EXPECT_EQ(obj.at("user_id"), 42);
  EXPECT_EQ(obj.at("delta"), -7);
  // Wrap puts its text in front of the cause, and the logged value is the joined message.
  EXPECT_EQ(obj.at("error"), "verify: boom");
  EXPECT_TRUE(obj.at("took").is_int64());
  // Durations are logged in nanoseconds: 3 ms becomes 3000000.
  EXPECT_EQ(obj.at("took"), 3000000);
  EXPECT_EQ(obj.at("ok"), false);
  EXPECT_EQ(obj.at("ratio"), 0.5);
  EXPECT_TRUE(obj.at("none").is_null());
  EXPECT_EQ(obj.at("name"), "ann");
}

TEST(Logger, StringsStayValidJSON) {
  struct Case { std::string in, want; };  // want: the text read back from the line
  // Each undecodable byte is replaced on its own, so the two bytes of the cut or overlong sequence
  // give two U+FFFD characters.
  const Case cases[] = {
      {"quote \" and backslash \\", "quote \" and backslash \\"},
      {"line\nbreak\r\ttab\x01", "line\nbreak\r\ttab\x01"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x80\xa8"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},          // replaced by U+FFFD
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},     // truncated sequence
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"</script>&", "</script>&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Capture cap;
    // The same text goes in as message, key and value, so keys are held to the same escaping as
    // values.
    cap.logger().Info(c.in, {{c.in, c.in}});
    const auto obj = parseLine(cap.Lines().at(0));
    EXPECT_EQ(obj.at("msg").as_string(), c.want);
    ASSERT_TRUE(obj.contains(c.want));
    EXPECT_EQ(obj.at(c.want).as_string(), c.want);
  }
  Capture cap;
  cap.logger().Info("sep\xe2\x80\xa8");
  // Looks at the raw line, because parsing gives the same character back whether it was escaped or
  // not.
  EXPECT_NE(cap.Lines().at(0).find("\\u2028"), std::string::npos)
      << "line separators are escaped so that no reader splits the line";
}

TEST(Logger, Threshold) {
  Capture cap;
  const Logger info = cap.logger(Level::Info);
  info.Debug("hidden");
  info.Info("shown");
  info.Error("also shown");
  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parseLine(lines[0]).at("level"), "INFO");
  EXPECT_EQ(parseLine(lines[1]).at("level"), "ERROR");

  EXPECT_TRUE(New("dev").Enabled(Level::Debug));
  // Near misses of "dev" in case or spacing count as not dev and leave debug off.
  for (const char* env : {"prod", "Dev", "dev ", ""}) {
    SCOPED_TRACE(env);
    EXPECT_FALSE(New(env).Enabled(Level::Debug));
    EXPECT_TRUE(New(env).Enabled(Level::Info));
  }
}

// The standard-output logger is shared by every request thread: lines must never interleave.
TEST(Logger, ConcurrentLinesToStdoutStayWhole) {
  char path[] = "/tmp/kivaro-logger-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Text still buffered in stdio would otherwise be flushed into the temporary file later and be
  // read as a log line.
  std::fflush(stdout);
  // Keeps the real standard output reachable, so that it can be put back after the threads are
  // done.
  const int saved = dup(STDOUT_FILENO);
  ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
  {
    const Logger log = New("prod");
    const std::string big(4000, 'x');
    std::vector<std::thread> threads;
    // 8 threads with 50 lines each give the 400 lines counted below; the 4000-byte padding makes
    // each line long enough for interleaving to show.
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&log, &big, t] {
        for (int i = 0; i < 50; ++i) log.Info("tick", {{"thread", t}, {"i", i}, {"pad", big}});
      });
    // Joined before the descriptor is restored, so no line goes to the real output, and before
    // `log` and `big`, which the threads hold by reference, are destroyed.
    for (auto& th : threads) th.join();
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    json::error_code ec;
    auto v = json::parse(line, ec);
    ASSERT_FALSE(ec) << "line " << count << " is torn";
    EXPECT_EQ(v.at("pad").as_string().size(), 4000u);
    ++count;
  }
  EXPECT_EQ(count, 400);
  std::remove(path);
}

TEST(FatalLine, QuotesOnlyWhenNeeded) {
  struct Case { std::string in, want; };
  // A backslash alone does not cause quoting; it stays single in a bare text. Control characters,
  // malformed bytes and non-printing characters do, and then appear as escapes.
  const Case cases[] = {
      {"boom", "boom"},
      {"ping:refused", "ping:refused"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"ping: connection refused", R"("ping: connection refused")"},
      {"", R"("")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"back\\slash", "back\\slash"},
      {"two\nlines\t", R"("two\nlines\t")"},
      {"nul\x01", R"("nul\x01")"},
      {"bad\xff", R"("bad\xff")"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},  // a blank that does not print as one
      {"zw\xe2\x80\x8b", R"("zw\u200b")"},   // invisible: escaped
      {R"(KIVARO_ENV must be "dev" or "prod")", R"("KIVARO_ENV must be \"dev\" or \"prod\"")"},
  };
  // The tail uses [\s\S] because a dot does not match a newline; a raw line break would then reach
  // the comparison below and show up there.
  const std::regex shape(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) ERROR fatal error=([\s\S]*))");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string line = FatalLine(c.in);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[2].str(), c.want);
  }
}

}  // namespace
}  // namespace kivaro::logging
