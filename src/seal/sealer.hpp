#pragma once
// The sealer: every instance runs one, and the one that holds a PostgreSQL advisory lock seals
// the events written since the last seal, a running SHA-256 chain over them signed with the
// audit key. Events are written as before; sealing reads them afterwards.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/context.hpp"
#include "common/error.hpp"
#include "logging/logger.hpp"
#include "postgres/pool.hpp"
#include "seal/key.hpp"

namespace kivaro::seal {

struct SealerOptions {
  std::chrono::seconds interval{10};
  // How long an id taken by a transaction can stay unseen: the longest statement deadline of
  // anything that writes events (the operator's commands, 30 s). Tests set it to zero.
  std::chrono::milliseconds settle{std::chrono::seconds(30)};
  // Events in one seal at most; more make several seals in one round.
  std::int64_t max_events = 10000;
  std::string storage_key;  // StorageKey(root)
};

class Sealer {
 public:
  // `pool` must be the sealer's own, of one connection: the advisory lock is its session's.
  Sealer(std::shared_ptr<postgres::Pool> pool, const logging::Logger& log, SealerOptions opts);
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  // One round: seals what may be sealed if this instance gets the lock. Answers the seals made.
  Result<std::int64_t> Tick(const Context& ctx);
  // Rounds every interval on a thread of its own until Stop.
  void Start();
  void Stop();

  // For metrics: events above the last seal as of the last round, and seals made here.
  std::int64_t Unsealed() const { return unsealed_.load(); }
  std::int64_t SealsMade() const { return made_.load(); }

 private:
  Result<std::int64_t> sealUpTo(const Context& ctx, std::int64_t bound);

  std::shared_ptr<postgres::Pool> pool_;
  const logging::Logger& log_;
  SealerOptions opts_;
  std::optional<KeyPair> key_;
  // Ids handed out as seen at past rounds, oldest first, until `settle` has passed for them.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> seen_;
  std::atomic<std::int64_t> unsealed_{0}, made_{0};

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kivaro::seal
