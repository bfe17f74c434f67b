#pragma once
// A thin hiredis client safe for many request threads: a small set of connections, each used by
// one thread at a time, re-dialled after a failure so a restarted Redis needs no service restart.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace kivaro::redis {

// A Redis reply. Error replies come back as an Error, not as a Reply.
struct Reply {
  struct Nil {};
  using Array = std::vector<Reply>;
  std::variant<Nil, std::int64_t, std::string, Array> value;

  bool IsNil() const { return std::holds_alternative<Nil>(value); }
  const std::int64_t* Int() const { return std::get_if<std::int64_t>(&value); }
  const std::string* Str() const { return std::get_if<std::string>(&value); }  // bulk or status
  const Array* Arr() const { return std::get_if<Array>(&value); }
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds io_timeout{5000};
  std::size_t max_conns = 16;
  int db = 0;
};

class Client {
 public:
  // Dials addr ("host:port"), AUTHs with the password, sends PING; "ping: ..." on failure.
  [[nodiscard]] static Result<std::shared_ptr<Client>> New(const Context& ctx,
                                                           std::string_view addr,
                                                           std::string_view password,
                                                           ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] Result<Reply> Command(const std::vector<std::string>& argv) const;
  [[nodiscard]] Status Ping() const;
  // Fails unless the answer arrives within `within`, dialling and waiting for a connection
  // included.
  [[nodiscard]] Status Ping(std::chrono::milliseconds within) const;
  [[nodiscard]] Status SetEX(std::string_view key, std::string_view value,
                             std::chrono::seconds ttl) const;
  // SET key value NX EX ttl: true when set, false when the key already existed.
  [[nodiscard]] Result<bool> SetNX(std::string_view key, std::string_view value,
                                   std::chrono::seconds ttl) const;
  // GETDEL: nullopt when absent.
  [[nodiscard]] Result<std::optional<std::string>> GetDel(std::string_view key) const;
  [[nodiscard]] Result<Reply> Eval(std::string_view script, const std::vector<std::string>& keys,
                                   const std::vector<std::string>& args) const;
  void Close();

  // Commands that failed since the start (no connection, a lost one, an error reply).
  std::uint64_t Errors() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivaro::redis
