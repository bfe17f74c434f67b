#pragma once
// The bookkeeping of a bounded set of reusable connections, shared by the PostgreSQL pool and
// the Redis client. At most `maxOpen` are open at once (idle, lent out or being dialled); the
// one given back last is lent first, so a quiet service keeps few warm; a connection that is
// dropped is closed outside the lock, so a slow close never holds up another caller.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kivaro {

template <class Conn>
class ConnPool {
 public:
  // `closed` is what Acquire answers once Close has run.
  ConnPool(std::size_t maxOpen, Error closed) : maxOpen_(maxOpen), closed_(std::move(closed)) {}
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // An idle connection that `usable(Conn&)` accepts (one it refuses is closed and the next
  // tried), else a new one from `dial()` while fewer than the maximum are open, else the next one
  // given back. `stop()` is asked before each wait; an Error it returns ends the wait with it.
  template <class Usable, class Dial, class Stop>
  [[nodiscard]] Result<Conn> Acquire(Usable usable, Dial dial, Stop stop) {
    std::unique_lock lk(mu_);
    bool waited = false;
    while (true) {
      if (isClosed_) return std::unexpected(closed_);
      if (!idle_.empty()) {
        Conn c = std::move(idle_.back());
        idle_.pop_back();
        lk.unlock();
        if (usable(c)) return c;
        { const Conn gone = std::move(c); }
        forget();
        lk.lock();
        continue;
      }
      if (open_ < maxOpen_) {
        ++open_;
        lk.unlock();
        Result<Conn> c = dial();
        if (!c) forget();
        return c;
      }
      if (std::optional<Error> e = stop()) return std::unexpected(std::move(*e));
      if (!waited) ++waits_;
      waited = true;
      // In slices, so that a caller whose `stop` turns true is not left waiting for a release.
      freed_.wait_for(lk, kWaitSlice);
    }
  }

  // Back among the idle ones when `keep` and the pool is still open; closed otherwise.
  void Release(Conn c, bool keep) {
    std::unique_lock lk(mu_);
    if (keep && !isClosed_) {
      idle_.push_back(std::move(c));
      freed_.notify_one();
      return;
    }
    --open_;
    freed_.notify_one();
    lk.unlock();
    const Conn gone = std::move(c);
  }

  struct Stats {
    std::size_t inUse;    // lent out or being dialled
    std::uint64_t waits;  // Acquire calls that found every connection in use, since the start
  };
  Stats Snapshot() const {
    std::lock_guard lk(mu_);
    return {open_ - idle_.size(), waits_};
  }

  // Closes the idle connections and refuses every later Acquire; connections lent out are closed
  // as they come back.
  void Close() {
    std::vector<Conn> idle;
    {
      std::lock_guard lk(mu_);
      isClosed_ = true;
      idle.swap(idle_);
      open_ -= idle.size();
      freed_.notify_all();
    }
  }

 private:
  static constexpr auto kWaitSlice = std::chrono::milliseconds(50);

  void forget() {
    std::lock_guard lk(mu_);
    --open_;
    freed_.notify_one();
  }

  const std::size_t maxOpen_;
  const Error closed_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Conn> idle_;  // most recently given back last
  std::size_t open_ = 0;
  std::uint64_t waits_ = 0;
  bool isClosed_ = false;
};

}  // namespace kivaro
