#pragma once
// Errors as values. A sentinel is a static error that callers test by identity; every other
// failure is an Error carrying text (and optionally a code such as a SQLSTATE), wrapped with a
// short context on its way up ("insert user: <cause>") while the cause stays testable.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kivaro {

// Identified by its address, never by its text. It cannot be copied: a copy would live
// elsewhere and silently stop being that error.
struct Sentinel {
  constexpr explicit Sentinel(std::string_view m) : message(m) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  std::string_view message;
};

class Error {
 public:
  Error(const Sentinel& s) : sentinel_(&s), text_(s.message) {}  // implicit on purpose
  // A library's failure; `code` keeps what callers may test, such as a SQLSTATE.
  [[nodiscard]] static Error Fail(std::string text, std::string code = {});
  // "context: cause"; the cause's sentinel and code stay reachable through is()/has_code().
  [[nodiscard]] Error Wrap(std::string_view context) const;
  bool is(const Sentinel& s) const;
  bool has_code(std::string_view code) const;
  // The first code found along the chain, or empty.
  std::string_view code() const;
  const std::string& message() const { return text_; }

 private:
  Error() = default;
  const Sentinel* sentinel_ = nullptr;
  std::string text_, code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The one way a failure goes up: `return Up(r, "insert user");` names the operation that failed
// ("insert user: <cause>"); `return Up(r);` passes it on as it is, where the caller names it.
template <class T>
[[nodiscard]] std::unexpected<Error> Up(const std::expected<T, Error>& failed,
                                        std::string_view context = {}) {
  if (context.empty()) return std::unexpected(failed.error());
  return std::unexpected(failed.error().Wrap(context));
}
[[nodiscard]] inline auto Wrap(const Error& e, std::string_view ctx) {
  return std::unexpected(e.Wrap(ctx));
}
[[nodiscard]] inline auto Fail(std::string text, std::string code = {}) {
  return std::unexpected(Error::Fail(std::move(text), std::move(code)));
}
[[nodiscard]] inline auto Unexpected(const Sentinel& s) { return std::unexpected(Error(s)); }

}  // namespace kivaro
