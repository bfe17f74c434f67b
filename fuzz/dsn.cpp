// Connection strings and the masking of their passwords in errors, on untrusted text. The
// input's first line is a password, the rest a connection string in which every "{}" stands for
// it; a string without "{}" is parsed as it is.
#include "postgres/dsn.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.hpp"

namespace postgres = kivaro::postgres;

namespace {

// Pieces of the password that the error may not show: the whole of it, and each run of six or
// more of its characters between those that end a token in a connection string; each unless
// it is also elsewhere (the rest of the string, libpq's own words).
bool leaks(std::string_view msg, std::string_view password, std::string_view elsewhere) {
  if (msg.find(password) != std::string_view::npos &&
      elsewhere.find(password) == std::string_view::npos)
    return true;
  std::string_view rest = password;
  while (!rest.empty()) {
    const auto cut = rest.find_first_of(" \t\n\r\f\v'\\=&?/@:#%");
    const auto piece = rest.substr(0, cut);
    if (piece.size() >= 6 && msg.find(piece) != std::string_view::npos &&
        elsewhere.find(piece) == std::string_view::npos)
      return true;
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  if (nl == std::string_view::npos) {
    (void)postgres::ParseDSN(in);
    return 0;
  }
  const std::string_view password = in.substr(0, nl);
  const std::string_view pattern = in.substr(nl + 1);
  std::string dsn, elsewhere;
  std::size_t holes = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.substr(i, 2) == "{}") {
      dsn += password;
      elsewhere += '\n';
      ++holes;
      i += 2;
    } else {
      dsn += pattern[i];
      elsewhere += pattern[i++];
    }
  }
  const auto parsed = postgres::ParseDSN(dsn);

  // The round trip of a quoted value: whatever the bytes, libpq reads the value back.
  if (password.find('\0') == std::string_view::npos) {
    const auto quoted = postgres::ParseDSN("dbname=" + postgres::QuoteConnValue(password));
    FUZZ_CHECK(quoted && quoted->Get("dbname") == password);
  }

  if (parsed) {
    for (const auto& [k, v] : parsed->options) FUZZ_CHECK(!k.starts_with("pool_"));
    return 0;
  }
  // Only a password that is in one place and nowhere else in the string, and long enough not to
  // be a common word of an error, can be looked for.
  if (holes != 1 || password.size() < 6) return 0;
  std::size_t seen = 0;
  for (auto p = dsn.find(password); p != std::string::npos; p = dsn.find(password, p + 1)) ++seen;
  if (seen != holes) return 0;
  // A password as its writer would put it there: in a URL's user info, only what may stand
  // there (escapes included, well formed or not), or as a query parameter; in a keyword string,
  // after "password=", in quotes anything but a quote or a backslash, bare no blank, quote or
  // backslash.
  const bool isPassword = [&] {
    const auto hole = pattern.find("{}");
    const auto before = pattern.substr(0, hole);
    const auto after = pattern.substr(hole + 2);
    const bool urlForm = pattern.starts_with("postgres://") || pattern.starts_with("postgresql://");
    const auto isBlank = [](char c) {
      return std::string_view(" \t\n\r\f\v").find(c) != std::string_view::npos;
    };
    const bool bare = !password.empty() &&
                      std::none_of(password.begin(), password.end(),
                                   [&](char c) { return isBlank(c) || c == '\'' || c == '\\'; });
    if (!urlForm) {
      const auto keyword = [&](std::string_view k) {
        return before.ends_with(k) &&
               (before.size() == k.size() || isBlank(before[before.size() - k.size() - 1]));
      };
      if (keyword("password='"))
        return password.find_first_of("'\\") == std::string_view::npos && after.starts_with('\'');
      return keyword("password=") && bare && (after.empty() || isBlank(after.front()));
    }
    const auto userInfo = [](std::string_view t) {
      return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
      });
    };
    // postgres://user:{}@...
    const auto user = before.substr(before.find("://") + 3);
    if (user.ends_with(':') && after.starts_with('@'))
      return userInfo(user.substr(0, user.size() - 1)) && userInfo(password);
    const auto query = before.find('?');
    return query != std::string_view::npos &&
           (before.ends_with("?password=") || before.ends_with("&password=")) &&
           password.find_first_of("&#") == std::string_view::npos && bare &&
           (after.empty() || after.front() == '&');
  }();
  // One password setting: with several, libpq takes the last, and the masking the first.
  const auto keywords = [&] {
    std::size_t n = 0;
    for (auto p = elsewhere.find("password"); p != std::string::npos;
         p = elsewhere.find("password", p + 1))
      ++n;
    return n;
  }();
  if (!isPassword || keywords > 1) return 0;
  // libpq's own words: what the error says with another password of the same shape.
  std::string other(password);
  for (char& c : other) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      c = c == 'Q' ? 'R' : 'Q';
    else if (c >= '0' && c <= '9')
      c = c == '7' ? '8' : '7';
  }
  std::string otherDSN;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.substr(i, 2) == "{}") {
      otherDSN += other;
      i += 2;
    } else {
      otherDSN += pattern[i++];
    }
  }
  if (const auto o = postgres::ParseDSN(otherDSN); !o) (elsewhere += '\n') += o.error().message();
  if (leaks(parsed.error().message(), password, elsewhere)) {
    std::fprintf(stderr, "dsn: %s\nerror: %s\n", dsn.c_str(), parsed.error().message().c_str());
    FUZZ_CHECK(false);
  }
  return 0;
}
