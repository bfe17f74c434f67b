#pragma once
// The one instance of a test resource per test binary, made on first use.
#include <cstdlib>
#include <memory>
#include <optional>

#include "common/error.hpp"

namespace kivaro::testsupport {

// The T that `make()` (a Result<std::unique_ptr<T>>) gave on the first call. A failure is kept
// and answered to every later call, so each test reports it rather than retrying a slow start.
template <class T, class Make>
[[nodiscard]] Result<T*> PerBinary(Make make) {
  static std::unique_ptr<T> instance;
  static std::optional<Error> failure;
  if (instance) return instance.get();
  if (failure) return std::unexpected(*failure);
  auto made = make();
  if (!made) {
    failure = made.error();
    return std::unexpected(*failure);
  }
  instance = std::move(*made);
  // Registered after the libraries (OpenSSL through libpq) registered theirs, so it runs before
  // they clean up: a static destructor would run after, and crash talking to the server.
  std::atexit([] { instance.reset(); });
  return instance.get();
}

}  // namespace kivaro::testsupport
