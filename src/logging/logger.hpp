#pragma once
// The JSON line logger: {"time":...,"level":...,"msg":...,<attributes in call order>} per line.
// Shared by every component; writing is serialised inside, so any thread may log.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace kivaro::logging {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// Strings as JSON strings, integers as numbers, durations as nanoseconds, errors as their text.
struct Attr {
  using Value = std::variant<std::string, std::int64_t, bool, double, std::chrono::nanoseconds,
                             std::nullptr_t>;
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v ? v : "")) {}
  // Without it a literal nullptr would pick the const char* overload and crash.
  Attr(std::string k, std::nullptr_t) : key(std::move(k)), value(nullptr) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.message()) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  template <class D, class P>
  Attr(std::string k, std::chrono::duration<D, P> d)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  template <class I>
    requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
  Attr(std::string k, I v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  std::string key;
  Value value;
};
using Attrs = std::vector<Attr>;

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;  // gets one line with its "\n"
  Logger(Level threshold, Sink sink);
  void Log(Level level, std::string_view msg, const Attrs& attrs = {}) const;
  void Debug(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::Error, msg, attrs); }
  bool Enabled(Level level) const { return level >= threshold_; }

 private:
  struct Shared;
  Level threshold_;
  std::shared_ptr<Shared> shared_;
};

// Threshold DEBUG when env is exactly "dev", INFO otherwise; writes to standard output.
Logger New(std::string_view env);

// Captures lines in memory, for tests: sink plus a way to read what was written.
struct Capture {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();  // guards `lines`
  Logger logger(Level threshold = Level::Debug) const;
  std::vector<std::string> Lines() const;  // snapshot
};

// The fatal line of the entry point on standard error:
// "2006/01/02 15:04:05 ERROR fatal error=<text, quoted when needed>", local time, without the
// trailing newline. Quoted (double quotes, backslash escapes) when the text is empty or holds a
// blank, a double quote, "=" or a character that does not print.
std::string FatalLine(std::string_view error);

}  // namespace kivaro::logging
