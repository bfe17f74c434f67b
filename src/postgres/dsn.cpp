#include "postgres/dsn.hpp"

#include <libpq-fe.h>

#include <cctype>
#include <memory>
#include <optional>

namespace kivaro::postgres {
namespace {

bool isURL(std::string_view s) {
  return s.starts_with("postgresql://") || s.starts_with("postgres://");
}

bool isPoolSetting(std::string_view name) { return name.starts_with("pool_"); }

// Splits "key=value key='quoted value'" the way libpq reads it. nullopt when malformed: libpq then
// gets the string unchanged and reports the fault in its own words.
std::optional<std::vector<std::pair<std::string, std::string>>> splitKeyValue(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  };
  while (true) {
    skipSpace();
    if (i == s.size()) return out;
    std::string key;
    while (i < s.size() && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i])))
      key += s[i++];
    skipSpace();
    if (i == s.size() || s[i] != '=') return std::nullopt;
    ++i;
    skipSpace();
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      while (true) {
        if (i == s.size()) return std::nullopt;
        if (s[i] == '\'') break;
        // Steps over the backslash so that the next character is taken literally, even a quote:
        // 'it\'s' yields it's.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
      ++i;
    } else {
      while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
    }
    out.emplace_back(std::move(key), std::move(value));
  }
}

std::string dropPoolSettings(std::string_view dsn) {
  if (isURL(dsn)) {
    const auto q = dsn.find('?');
    if (q == std::string_view::npos) return std::string(dsn);
    std::string out(dsn.substr(0, q));
    // Turns into '&' after the first setting kept, so "?pool_size=5&sslmode=require" becomes
    // "?sslmode=require", and no '?' is left when everything is dropped.
    char sep = '?';
    std::string_view rest = dsn.substr(q + 1);
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view item = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
      if (item.empty() || isPoolSetting(item.substr(0, item.find('=')))) continue;
      out += sep;
      out += item;
      sep = '&';
    }
    return out;
  }
  const auto pairs = splitKeyValue(dsn);
  if (!pairs) return std::string(dsn);
  std::string out;
  for (const auto& [k, v] : *pairs) {
    if (isPoolSetting(k)) continue;
    if (!out.empty()) out += ' ';
    // Splitting removed quotes and escapes, so each value is quoted again; otherwise one
    // containing a space would be read as more than one setting.
    out += k + "=" + QuoteConnValue(v);
  }
  return out;
}

// Where a password starts in the string, if it has one: libpq quotes the offending token in its
// parse errors, and that token can be (part of) the password. `keyword`: at "password=", not at
// the password itself (a URL's, which may well begin with that word too).
struct PasswordAt {
  std::size_t pos;
  bool keyword;
};

std::optional<PasswordAt> passwordStart(std::string_view dsn) {
  std::optional<PasswordAt> at;
  if (isURL(dsn)) {
    const std::size_t host = dsn.find("://") + 3;
    const std::size_t end = std::min(dsn.find_first_of("/?", host), dsn.size());
    const auto atSign = dsn.substr(host, end - host).rfind('@');
    if (atSign != std::string_view::npos) {
      const auto colon = dsn.substr(host, atSign).find(':');
      if (colon != std::string_view::npos) at = PasswordAt{host + colon + 1, false};
    }
  }
  for (std::size_t p = dsn.find("password"); p != std::string_view::npos;
       p = dsn.find("password", p + 1)) {
    std::size_t i = p + 8;
    while (i < dsn.size() && std::isspace(static_cast<unsigned char>(dsn[i]))) ++i;
    if (i < dsn.size() && dsn[i] == '=') {
      if (!at || p < at->pos) at = PasswordAt{p, true};
      break;
    }
  }
  return at;
}

std::string maskSecrets(std::string msg, std::string_view dsn) {
  const auto from = passwordStart(dsn);
  if (!from) return msg;
  const std::string_view tail = dsn.substr(from->pos);
  // The password itself, so a quoted token that holds it along with more text is caught too.
  std::string_view secret = tail;
  if (from->keyword) {
    secret.remove_prefix(std::min(secret.size(), secret.find('=') + 1));
    while (!secret.empty() && std::isspace(static_cast<unsigned char>(secret.front())))
      secret.remove_prefix(1);
  }
  // A URL's query parameter ends at the next one, and may hold an "@".
  const bool inQuery = from->keyword && isURL(dsn);
  const auto end = secret.find_first_of(inQuery ? " \t\n&#" : " \t\n@");
  secret = secret.substr(0, std::min(secret.size(), end));
  if (secret.size() > 1) {
    for (std::size_t p = msg.find(secret); p != std::string::npos; p = msg.find(secret, p + 5))
      msg.replace(p, secret.size(), "xxxxx");
  }
  std::size_t open = msg.find('"');
  while (open != std::string::npos) {
    const std::size_t close = msg.find('"', open + 1);
    if (close == std::string::npos) break;
    const std::string_view fragment = std::string_view(msg).substr(open + 1, close - open - 1);
    if (fragment.size() > 1 && tail.find(fragment) != std::string_view::npos) {
      msg.replace(open + 1, close - open - 1, "xxxxx");
      open += 7;
    } else {
      open = close + 1;
    }
    open = msg.find('"', open);
  }
  return msg;
}

std::string trimMessage(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

}  // namespace

// The first match wins. An absent keyword and one set to an empty value both give an empty string.
std::string ConnParams::Get(std::string_view keyword) const {
  for (const auto& [k, v] : options)
    if (k == keyword) return v;
  return {};
}

std::string QuoteConnValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

Result<ConnParams> ParseDSN(std::string_view dsn) {
  // libpq would read the string only as far as the NUL, and its errors would quote a password
  // the masking, looking at the whole string, does not recognise.
  if (dsn.find('\0') != std::string_view::npos) return Fail("the string holds a NUL byte");
  const std::string cleaned = dropPoolSettings(dsn);
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(
      PQconninfoParse(cleaned.c_str(), &err), &PQconninfoFree);
  if (!opts) {
    std::string msg = err ? trimMessage(err) : "out of memory";
    PQfreemem(err);
    // libpq quotes the URL it was given, pool settings already dropped from it.
    return Fail(maskSecrets(std::move(msg), isURL(dsn) ? std::string_view(cleaned) : dsn));
  }
  ConnParams out;
  for (const PQconninfoOption* o = opts.get(); o->keyword; ++o)
    if (o->val) out.options.emplace_back(o->keyword, o->val);
  // Row text is decoded as UTF-8 whatever the server's default says.
  if (out.Get("client_encoding").empty()) out.options.emplace_back("client_encoding", "UTF8");
  if (out.Get("fallback_application_name").empty())
    out.options.emplace_back("fallback_application_name", "kivaro");
  return out;
}

}  // namespace kivaro::postgres
