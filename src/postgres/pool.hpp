#pragma once
// A thin RAII layer over libpq with our own pool: at most 10 connections, each retired after
// one hour. Broken connections are discarded and replaced, so a restarted database needs no
// service restart. Every value reaches the server as a bound parameter.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "postgres/row.hpp"

namespace kivaro::postgres {

// ErrDeadlineExceeded and ErrCanceled (common/context.hpp) come back unwrapped when the caller's
// Context ends first: while waiting for a connection, or while the statement runs (the statement
// is then cancelled on the server).
// A statement of a batch that did not run because an earlier one failed.
inline constexpr Sentinel ErrBatchAborted{"statement skipped after an earlier failure in its batch"};
// Any use of the pool after Close.
inline constexpr Sentinel ErrPoolClosed{"closed pool"};

// One bound parameter. Text parameters are sent as text; Bytes as binary bytea.
class Param {
 public:
  static Param Null() { return Param(); }
  static Param Text(std::string_view s) { return Param(std::string(s), false); }
  static Param Bytes(std::string_view b) { return Param(std::string(b), true); }
  static Param Int(std::int64_t v) { return Param(std::to_string(v), false); }
  static Param Bool(bool v) { return Param(v ? "true" : "false", false); }
  static Param Time(timefmt::Time t) { return Param(timefmt::RFC3339NanoUTC(t), false); }
  static Param TextArray(const std::vector<std::string>& items);  // array literal, safely quoted
  static Param NullableBytes(std::optional<std::string_view> b) {
    return b ? Bytes(*b) : Null();
  }

  const std::optional<std::string>& value() const { return value_; }
  bool binary() const { return binary_; }

 private:
  Param() = default;
  Param(std::string v, bool binary) : value_(std::move(v)), binary_(binary) {}
  std::optional<std::string> value_;
  bool binary_ = false;
};

// One statement of a batch.
struct Statement {
  std::string_view sql;
  std::vector<Param> params;
};

struct PoolOptions {
  std::size_t max_conns = 10;
  std::chrono::seconds max_lifetime{3600};
};

class Pool {
 public:
  // Parses dsn ("parse dsn: ..."), builds the pool ("connect: ...", only for unusable pool
  // options) and pings over one pooled connection ("ping: ...", the pool closed first): an
  // unreachable or refusing server shows up as a ping failure. Connection strings in URL or
  // key=value form; pool_* settings in them are ignored, as pool limits are ours whatever the
  // string says. `ctx` bounds the start-up attempt.
  [[nodiscard]] static Result<std::shared_ptr<Pool>> New(const Context& ctx, std::string_view dsn,
                                                         PoolOptions opts = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Errors carry the SQLSTATE as their code (Error::has_code("23505")). `ctx` bounds waiting for
  // a connection and the statement itself (cancelled on the server when it passes). A text
  // parameter holding a NUL byte is refused rather than cut short at it.
  [[nodiscard]] Result<std::vector<Row>> Query(std::string_view sql,
                                               const std::vector<Param>& params = {},
                                               const Context& ctx = {}) const;
  // Runs the statements over one connection in a single round trip and answers each as Query
  // would, in order. They run as one implicit transaction: after a failure the later ones are
  // not run and answer ErrBatchAborted, and nothing of the batch takes effect. A failure of the
  // whole batch (no connection, the connection lost) is every statement's answer.
  [[nodiscard]] std::vector<Result<std::vector<Row>>> QueryBatch(
      const std::vector<Statement>& stmts, const Context& ctx = {}) const;
  // No row: nullopt.
  [[nodiscard]] Result<std::optional<Row>> QueryRow(std::string_view sql,
                                                    const std::vector<Param>& params = {},
                                                    const Context& ctx = {}) const;
  // Rows affected.
  [[nodiscard]] Result<std::int64_t> Exec(std::string_view sql,
                                          const std::vector<Param>& params = {},
                                          const Context& ctx = {}) const;
  [[nodiscard]] Status Ping(const Context& ctx = {}) const;
  // A fixed text of several ";"-separated statements, sent as it stands (no parameters, never
  // outside input) and run as one implicit transaction: a failing statement undoes the ones
  // before it and stops the rest. Answers the rows of each statement in order (none for those
  // that return no rows). For schema scripts, whose later statements refer to what earlier ones
  // create and so cannot be prepared ahead.
  [[nodiscard]] Result<std::vector<std::vector<Row>>> Script(std::string_view sql,
                                                             const Context& ctx = {}) const;
  void Close();

  // Connections lent out now, and how many times a caller found none free and waited.
  struct Stats {
    std::size_t in_use;
    std::uint64_t waits;
  };
  Stats Snapshot() const;

 private:
  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivaro::postgres
