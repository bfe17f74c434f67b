/*
 * Builds each log record as one JSON line in a local string and passes it to a sink under a mutex,
 * so threads wait for each other only while writing. Copies of a Logger share that sink and mutex.
 * The sink either writes to standard output or appends to a vector that tests read back. The
 * plain-text fatal line is built separately and returned to the caller, without a sink.
 */
#include "logging/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>

#include "common/quote.hpp"
#include "common/timefmt.hpp"
#include "common/utf8.hpp"

namespace kivaro::logging {

namespace {

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer.
  return "INFO";
}

template <class N>
void appendNumber(std::string& out, N v) {
  // Room enough for the longest results: 20 characters for an int64 and 24 for a double in
  // shortest round-trip form, so to_chars does not run out of space.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendValue(std::string& out, const Attr::Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          quote::AppendJSON(out, x);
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
    // write may take only part of the line, for example on a nearly full pipe; the loop goes on
    // with the rest.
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
  // Filtered before the line is built, so a suppressed record costs no formatting.
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(128);
  line += "{\"time\":";
  quote::AppendJSON(line, timefmt::RFC3339Millis(timefmt::Now()));
  line += ",\"level\":";
  quote::AppendJSON(line, levelName(level));
  line += ",\"msg\":";
  quote::AppendJSON(line, msg);
  for (const auto& a : attrs) {
    line += ',';
    quote::AppendJSON(line, a.key);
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
  // The sink holds the shared pointers and not `this`, so a logger may outlive its Capture. It
  // takes the Capture's own mutex because Lines() reads without the Logger's, and two loggers made
  // here have separate ones.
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
bool needsQuoting(std::string_view s) {
  // Quoted so that an empty text shows as "" and not as a missing value.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20) return true;
      ++i;
      continue;
    }
    // Multi-byte characters are judged whole: a printable "é" stays bare, while a malformed byte
    // or a non-printing character makes the whole text quoted.
    const utf8::Rune r = utf8::Decode(s, i);
    if (r.value == utf8::kInvalid || !quote::IsPrint(r.value)) return true;
    i += r.size;
  }
  return false;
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
  line += needsQuoting(error) ? quote::Text(error) : std::string(error);
  return line;
}

}  // namespace kivaro::logging
