#pragma once
// What bounds one operation: an optional deadline and a cancellation flag that the HTTP server
// raises when the client goes away. Copies share the flag.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "common/error.hpp"

namespace kivaro {

// Returned unwrapped by whatever gives up because its Context ended, or its own deadline passed.
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};
inline constexpr Sentinel ErrCanceled{"context canceled"};

struct Context {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<std::atomic<bool>> cancelled;

  static Context Background() { return {}; }
  static Context WithTimeout(std::chrono::milliseconds d) { return {Clock::now() + d, nullptr}; }
  bool Done() const {
    return (cancelled && cancelled->load(std::memory_order_relaxed)) ||
           (deadline && Clock::now() >= *deadline);
  }
};

}  // namespace kivaro
