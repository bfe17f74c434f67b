#include "logging/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>

#include "common/timefmt.hpp"

namespace kivaro::logging {

namespace {

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8Len(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Invalid bytes become U+FFFD so that every line stays valid JSON whatever a caller hands in.
void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      const std::size_t n = utf8Len(s, i, cp);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += n;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

template <class N>
void appendNumber(std::string& out, N v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendValue(std::string& out, const Attr::Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          appendNumber(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinities; a string keeps the line parseable.
          if (std::isnan(x)) out += "\"NaN\"";
          else if (std::isinf(x)) out += x > 0 ? "\"+Inf\"" : "\"-Inf\"";
          else appendNumber(out, x);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          appendNumber(out, static_cast<std::int64_t>(x.count()));
        } else {
          out += "null";
        }
      },
      v);
}

void writeAll(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log line is never worth failing the caller over
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

struct Logger::Shared {
  std::mutex mu;
  Sink sink;
};

Logger::Logger(Level threshold, Sink sink)
    : threshold_(threshold), shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
}

void Logger::Log(Level level, std::string_view msg, const Attrs& attrs) const {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(128);
  line += "{\"time\":";
  appendJSONString(line, timefmt::RFC3339Millis(timefmt::Now()));
  line += ",\"level\":";
  appendJSONString(line, levelName(level));
  line += ",\"msg\":";
  appendJSONString(line, msg);
  for (const auto& a : attrs) {
    line += ',';
    appendJSONString(line, a.key);
    line += ':';
    appendValue(line, a.value);
  }
  line += "}\n";
  // Lines from request threads must not interleave.
  std::lock_guard lock(shared_->mu);
  shared_->sink(line);
}

Logger New(std::string_view env) {
  return Logger(env == "dev" ? Level::Debug : Level::Info,
                [](std::string_view line) { writeAll(STDOUT_FILENO, line); });
}

Logger Capture::logger(Level threshold) const {
  auto store = lines;
  auto mu = this->mu;
  return Logger(threshold, [store, mu](std::string_view line) {
    std::lock_guard lock(*mu);
    store->emplace_back(line);
  });
}

std::vector<std::string> Capture::Lines() const {
  std::lock_guard lock(*mu);
  return *lines;
}

namespace {

// What the plain-text fatal line leaves bare: printable, no blank, no quote, no "=".
bool isSpaceRune(char32_t r) {
  return r == 0x85 || r == 0xa0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x2028 ||
         r == 0x2029 || r == 0x202f || r == 0x205f || r == 0x3000;
}
bool isPrintRune(char32_t r) {
  if (r < 0xa0) return r >= 0x20 && r < 0x7f;
  // Format and other invisible characters that could hide what the line says.
  if (r == 0xad || (r >= 0x200b && r <= 0x200f) || (r >= 0x202a && r <= 0x202e) ||
      (r >= 0x2060 && r <= 0x206f) || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb))
    return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  if ((r & 0xfffe) == 0xfffe) return false;        // noncharacters
  return !isSpaceRune(r);
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20) return true;
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = utf8Len(s, i, cp);
    if (n == 0 || isSpaceRune(cp) || !isPrintRune(cp)) return true;
    i += n;
  }
  return false;
}

// Double quotes with backslash escapes; printable characters stay as they are, bytes that are
// not UTF-8 become \xNN and other invisible characters \uNNNN.
std::string quote(std::string_view s) {
  std::string out = "\"";
  const auto hex = [&out](unsigned v, int digits) {
    for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xf];
  };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            hex(c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      out += "\\x";
      hex(c, 2);
      ++i;
      continue;
    }
    if (isPrintRune(cp)) {
      out.append(s.substr(i, n));
    } else if (cp < 0x10000) {
      out += "\\u";
      hex(cp, 4);
    } else {
      out += "\\U";
      hex(cp, 8);
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

std::string FatalLine(std::string_view error) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = stamp;
  line += " ERROR fatal error=";
  line += needsQuoting(error) ? quote(error) : std::string(error);
  return line;
}

}  // namespace kivaro::logging
