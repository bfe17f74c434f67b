#pragma once
// A relay on loopback between the service and the test database that counts the service's round
// trips that run statements: a statement sent alone or a pipelined batch, each ending in one
// Sync, and a plain query. Preparing a statement, which a connection does once, is not counted.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace kivaro::server::testing {

class RoundTripCounter {
 public:
  // Relays to the server `dsn` names (TCP or a Unix socket directory).
  [[nodiscard]] static Result<std::unique_ptr<RoundTripCounter>> Start(std::string_view dsn);
  ~RoundTripCounter();
  RoundTripCounter(const RoundTripCounter&) = delete;
  RoundTripCounter& operator=(const RoundTripCounter&) = delete;

  // `dsn` led through the relay, in plain text so that the relay can read the messages.
  const std::string& DSN() const { return dsn_; }
  std::int64_t Count() const { return count_.load(); }

 private:
  RoundTripCounter() = default;
  void accept();
  void relay(int client);

  std::string dsn_;
  std::string upstream_;  // a Unix socket path, or empty for TCP
  std::string host_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<std::int64_t> count_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kivaro::server::testing
