#pragma once
// Ceremony state in Redis under a one-time transaction id.
#include <chrono>
#include <string>
#include <string_view>

#include "authn/state.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace kivaro::redis {
class Client;
}

namespace kivaro::authn {

inline constexpr std::chrono::seconds ChallengeTTL{120};
inline constexpr std::size_t txnIDBytes = 16;

// "webauthn:" + kind + ":" + txnID; kind is "register", "login" or "discoverable".
std::string ChallengeKey(std::string_view kind, std::string_view txnID);

// 32 lower-case hex digits from the system's random source.
[[nodiscard]] Result<std::string> NewTxnID();

// A handle over the shared client: copies share it; it holds nothing else.
class ChallengeStore {
 public:
  ChallengeStore() = default;  // no client: every operation fails
  explicit ChallengeStore(const redis::Client& rdb) : rdb_(&rdb) {}

  // SET key value EX 120. Errors: "marshal session: ...", "redis set: ...".
  [[nodiscard]] Status Put(const Context& ctx, std::string_view kind, std::string_view txnID,
                           const CeremonyState& state) const;
  // GETDEL, so a transaction id works once. Errors: ErrChallengeNotFound (unwrapped),
  // "redis getdel: ...", "unmarshal session: ...".
  [[nodiscard]] Result<CeremonyState> Get(const Context& ctx, std::string_view kind,
                                          std::string_view txnID) const;

 private:
  const redis::Client* rdb_ = nullptr;
};

inline ChallengeStore NewChallengeStore(const redis::Client& rdb) { return ChallengeStore(rdb); }

}  // namespace kivaro::authn
