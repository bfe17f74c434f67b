#pragma once
// How a step talks to the database: what it reads in one round trip, and what it changes in one
// transaction sent as one round trip, its audit event among the rows, so that the event is stored
// exactly when the change is.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account/deps.hpp"
#include "postgres/pool.hpp"

namespace kivaro::account {

using Answers = std::vector<Result<std::vector<postgres::Row>>>;

// The stores' statements in one round trip; each answer is read with its store's reader.
// A read the database refuses costs only itself: the ones after it, which it stopped, are asked
// again, so that each answers as its store's own lookup would.
[[nodiscard]] Answers Read(const Deps& d, const Attempt& at, std::vector<postgres::Statement> stmts);

// An account and its passkeys, read together in one round trip by the user handle a ceremony
// or an assertion names (or by the key of the address a person typed), each answered as the
// store's own lookup would.
using Holder = user::Holder;
[[nodiscard]] Holder ReadHolder(const Deps& d, const Attempt& at, std::string_view handle);
// The same with the invitation or link a registration finish carries (`token`), and the
// invitation the account was made from, read in the same round trip as invite::Store::Get would
// (ErrNotFound for an empty token, or for an account that recorded none).
struct InvitedHolder {
  Holder holder;
  Result<invite::Invite> invitation;
  Result<invite::Invite> own;
};
[[nodiscard]] InvitedHolder ReadHolder(const Deps& d, const Attempt& at, std::string_view handle,
                                       std::string_view token);
[[nodiscard]] Holder ReadHolderByEmail(const Deps& d, const Attempt& at, std::string_view key);

class Writes {
 public:
  // What a failed write reports: its log line, given the error as the database gave it.
  using OnFailure = std::function<void(const Error&)>;

  Writes(const Deps& d, const Attempt& at) : d_(&d), at_(&at) {}

  // What a statement's failure says when it is an outcome rather than a fault (a unique key, a
  // conditional update that took nothing): the step's answer, returned as it is and not
  // reported. Nullopt for a fault.
  using Refusal = std::function<std::optional<Error>(const Error&)>;

  // Adds a statement; its index is its answer's. A failure of this statement is wrapped with
  // `context` and reported through `failed`, unless `refusal` makes it an answer.
  std::size_t Add(postgres::Statement st, std::string context, OnFailure failed,
                  Refusal refusal = {});
  // Adds a statement the step goes on without: when the database refuses it, its failure is
  // reported through `failed` and the rest is sent again without it (nothing of the refused try
  // took effect), and its answer is empty. A lost connection still fails the step, since the
  // batch may have been committed before it was lost.
  std::size_t AddBestEffort(postgres::Statement st, std::string context, OnFailure failed);
  // Adds a statement the step fails without, but only after what was added before it is stored:
  // when the database refuses it, its failure is reported and returned, and the statements before
  // it are sent again without it and those after it.
  std::size_t AddAfterStored(postgres::Statement st, std::string context, OnFailure failed);
  // Adds the step's audit event for `at`'s client, as account::Record would write it. An event
  // the database refuses is reported lost and the step's changes are stored without it: a
  // failed audit write never changes an answer.
  void Record(std::string_view type, std::int64_t userID, bool ok, std::string detail);
  // The same for the account of `emailKey`, made earlier in this batch.
  void RecordByEmail(std::string_view type, std::string_view emailKey, bool ok,
                     std::string detail);
  // Adds `change` (one INSERT, UPDATE or DELETE ending in RETURNING) with the step's audit event
  // for `at`'s client in the same statement, stored as `when` says, so that the database, not a
  // second round trip, decides whether there is an event to store. Its answer is the change's
  // own rows; a failure fails both and is reported through `failed`.
  std::size_t AddRecorded(postgres::Statement change, std::string context, OnFailure failed,
                          audit::Logger::When when, std::string_view type, std::int64_t userID,
                          bool ok, std::string detail = {});

  // Sends everything as one transaction. When a statement fails, nothing took effect: its
  // failure is reported and returned wrapped with its context (or the rest sent again, for a
  // statement added with AddBestEffort or AddAfterStored).
  [[nodiscard]] Result<std::vector<std::vector<postgres::Row>>> Send() const;

 private:
  // What a refusal of the database leaves of the rest of the batch.
  enum class Keeps { Nothing, Rest, Earlier };
  struct Entry {
    std::string context;
    OnFailure failed;
    Refusal refusal;
    Keeps keeps = Keeps::Nothing;
  };
  audit::Event event(std::string_view type, std::int64_t userID, bool ok, std::string detail) const;
  void addEvent(postgres::Statement st, audit::Event ev);
  const Deps* d_;
  const Attempt* at_;
  std::vector<postgres::Statement> stmts_;
  std::vector<Entry> entries_;
  // The texts of statements made up here, which stmts_ refer to.
  std::vector<std::shared_ptr<const std::string>> texts_;
};

}  // namespace kivaro::account
