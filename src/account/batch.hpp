#pragma once
// How a step talks to the database: what it reads in one round trip, and what it changes in one
// transaction sent as one round trip, its audit event among the rows, so that the event is stored
// exactly when the change is.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "account/deps.hpp"
#include "postgres/pool.hpp"

namespace kivaro::account {

using Answers = std::vector<Result<std::vector<postgres::Row>>>;

// The stores' statements in one round trip; each answer is read with its store's reader.
[[nodiscard]] Answers Read(const Deps& d, const Attempt& at, std::vector<postgres::Statement> stmts);

// An account and its passkeys, read together in one round trip by the user handle a ceremony
// or an assertion names, each answered as the store's own lookup would.
struct Holder {
  Result<user::User> user;
  Result<std::vector<user::WebAuthnCredential>> creds;
};
[[nodiscard]] Holder ReadHolder(const Deps& d, const Attempt& at, std::string_view handle);

class Writes {
 public:
  // What a failed write reports: its log line, given the error as the database gave it.
  using OnFailure = std::function<void(const Error&)>;

  Writes(const Deps& d, const Attempt& at) : d_(&d), at_(&at) {}

  // Adds a statement; its index is its answer's. A failure of this statement is wrapped with
  // `context` and reported through `failed`.
  std::size_t Add(postgres::Statement st, std::string context, OnFailure failed);
  // Adds the step's audit event for `at`'s client, as account::Record would write it.
  void Record(std::string_view type, std::int64_t userID, bool ok, std::string detail);

  // Sends everything as one transaction. When a statement fails, nothing took effect: its
  // failure is reported and returned wrapped with its context.
  [[nodiscard]] Result<std::vector<std::vector<postgres::Row>>> Send() const;

 private:
  struct Entry {
    std::string context;
    OnFailure failed;
  };
  const Deps* d_;
  const Attempt* at_;
  std::vector<postgres::Statement> stmts_;
  std::vector<Entry> entries_;
};

}  // namespace kivaro::account
