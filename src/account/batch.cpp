/*
 * Reads go to the database as one batch and are answered by position, and a step's writes are
 * gathered in Writes and sent together. Read asks again for whatever an earlier refusal stopped,
 * so one bad read leaves the others their own answers. On the write side, statements and their
 * entries grow in step through Add, and the index it returns finds the rows in what Send returns.
 * Send repeats the batch without a refused statement when its entry allows that. Writes keeps only
 * pointers to the Deps and Attempt, so both must outlive it.
 */
#include "account/batch.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

namespace kivaro::account {

Answers Read(const Deps& d, const Attempt& at, std::vector<postgres::Statement> stmts) {
  auto answers = d.db->QueryBatch(stmts, at.ctx);
  // The first answer cannot have been stopped by an earlier one, so the scan starts at 1. With
  // three reads and the second refused, index 1 keeps its own error and index 2 is asked again.
  // The scan then goes on through the fresh answers, so a second refusal is handled the same way.
  for (std::size_t i = 1; i < answers.size(); ++i) {
    if (answers[i] || !answers[i].error().is(postgres::ErrBatchAborted)) continue;
    const std::vector<postgres::Statement> rest(stmts.begin() + static_cast<std::ptrdiff_t>(i),
                                                stmts.end());
    auto again = d.db->QueryBatch(rest, at.ctx);
    std::move(again.begin(), again.end(), answers.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return answers;
}

namespace {

std::vector<postgres::Statement> holderStatements(std::string_view handle) {
  return {user::Store::HolderByHandleStatement(handle)};
}

Holder holderFrom(const Answers& answers) {
  return user::Store::HolderFrom(answers[0], "get user by handle");
}

}  // namespace

Holder ReadHolder(const Deps& d, const Attempt& at, std::string_view handle) {
  return holderFrom(Read(d, at, holderStatements(handle)));
}

Holder ReadHolderByEmail(const Deps& d, const Attempt& at, std::string_view key) {
  auto rows = Read(d, at, {user::Store::HolderByEmailStatement(key)});
  return user::Store::HolderFrom(rows[0], "get user by email");
}

InvitedHolder ReadHolder(const Deps& d, const Attempt& at, std::string_view handle,
                         std::string_view token) {
  auto reads = holderStatements(handle);
  // Positions are taken before each push: here `own` is 1 and `invitation` is 2. With an empty
  // token nothing is pushed at 2, so that answer must not be indexed.
  const std::size_t own = reads.size();
  reads.push_back(invite::Store::OfHandleStatement(handle));
  const std::size_t invitation = reads.size();
  if (!token.empty()) reads.push_back(invite::Store::GetStatement(token));
  const auto answers = Read(d, at, std::move(reads));
  return {.holder = holderFrom(answers),
          .invitation = token.empty() ? Result<invite::Invite>(Unexpected(invite::ErrNotFound))
                                      : invite::Store::GetFrom(answers[invitation]),
          .own = invite::Store::GetFrom(answers[own])};
}

std::size_t Writes::Add(postgres::Statement st, std::string context, OnFailure failed,
                        Refusal refusal) {
  stmts_.push_back(std::move(st));
  entries_.push_back({std::move(context), std::move(failed), std::move(refusal)});
  return stmts_.size() - 1;
}

audit::Event Writes::event(std::string_view type, std::int64_t userID, bool ok,
                           std::string detail) const {
  return {.UserID = userID,
          .Type = std::string(type),
          .OK = ok,
          .Detail = std::move(detail),
          .IP = at_->client.IP,
          .UserAgent = at_->client.UserAgent};
}

std::size_t Writes::AddBestEffort(postgres::Statement st, std::string context, OnFailure failed) {
  const auto i = Add(std::move(st), std::move(context), std::move(failed));
  entries_[i].keeps = Keeps::Rest;
  return i;
}

std::size_t Writes::AddAfterStored(postgres::Statement st, std::string context, OnFailure failed) {
  const auto i = Add(std::move(st), std::move(context), std::move(failed));
  entries_[i].keeps = Keeps::Earlier;
  return i;
}

void Writes::addEvent(postgres::Statement st, audit::Event ev) {
  // The callback holds the logger's address rather than `this`, so it does not depend on where the
  // Writes object lives.
  const auto* logger = &d_->audit;
  AddBestEffort(std::move(st), "audit",
                [logger, ev = std::move(ev)](const Error& e) { logger->Failed(ev, e); });
}

void Writes::Record(std::string_view type, std::int64_t userID, bool ok, std::string detail) {
  auto ev = event(type, userID, ok, std::move(detail));
  // The statement is built first, because the event is then moved into the failure callback.
  auto st = audit::Logger::Statement(ev);
  addEvent(std::move(st), std::move(ev));
}

void Writes::RecordByEmail(std::string_view type, std::string_view emailKey, bool ok,
                           std::string detail) {
  // The account is made in this same batch, so its ID is not known yet: the event carries 0 and
  // the statement gets the e-mail key.
  auto ev = event(type, 0, ok, std::move(detail));
  auto st = audit::Logger::StatementByEmail(ev, emailKey);
  addEvent(std::move(st), std::move(ev));
}

std::size_t Writes::AddRecorded(postgres::Statement change, std::string context, OnFailure failed,
                                audit::Logger::When when, std::string_view type,
                                std::int64_t userID, bool ok, std::string detail) {
  auto both = audit::Logger::Along(change, event(type, userID, ok, std::move(detail)), when);
  // The shared pointer keeps the string object in place when texts_ grows; a short string stored
  // by value would move its characters with it.
  texts_.push_back(std::make_shared<const std::string>(std::move(both.sql)));
  return Add({*texts_.back(), std::move(both.params)}, std::move(context), std::move(failed));
}

Result<std::vector<std::vector<postgres::Row>>> Writes::Send() const {
  // Sized for every statement, so a dropped one leaves an empty answer and the other indexes hold.
  std::vector<std::vector<postgres::Row>> out(stmts_.size());
  // Where each statement sent stands in stmts_; all of them until one is dropped.
  std::vector<std::size_t> sent;
  // The step's failure, once what came before it is stored.
  std::optional<Error> failure;
  const auto done = [&]() -> Result<std::vector<std::vector<postgres::Row>>> {
    if (failure) return std::unexpected(*failure);
    return std::move(out);
  };
  for (;;) {
    Answers answers;
    if (sent.empty()) {
      answers = d_->db->QueryBatch(stmts_, at_->ctx);
    } else {
      std::vector<postgres::Statement> rest;
      for (auto i : sent) rest.push_back(stmts_[i]);
      answers = d_->db->QueryBatch(rest, at_->ctx);
    }
    // Turns a position among the answers into one in stmts_: with statement 1 of four dropped,
    // `sent` is 0, 2, 3 and answer 1 belongs to statement 2.
    const auto at = [&](std::size_t k) { return sent.empty() ? k : sent[k]; };
    const auto failed =
        std::find_if(answers.begin(), answers.end(), [](const auto& a) { return !a; });
    if (failed == answers.end()) {
      for (std::size_t k = 0; k < answers.size(); ++k) out[at(k)] = std::move(*answers[k]);
      return done();
    }
    // The statements after a failed one were skipped: the first failure is the cause.
    const std::size_t i = at(static_cast<std::size_t>(failed - answers.begin()));
    const Error& e = failed->error();
    const Entry& entry = entries_[i];
    // Asked before anything is reported, so an expected outcome is neither logged nor retried.
    if (auto answer = entry.refusal ? entry.refusal(e) : std::nullopt)
      return std::unexpected(std::move(*answer));
    entry.failed(e);
    // Only the database's own refusal (it carries a SQLSTATE) says for certain that nothing was
    // committed, so that sending the rest again stores it once.
    if (entry.keeps == Keeps::Nothing || e.code().empty() || at_->ctx.Done())
      return Wrap(e, entry.context);
    if (sent.empty())
      for (std::size_t k = 0; k < stmts_.size(); ++k) sent.push_back(k);
    if (entry.keeps == Keeps::Earlier) {
      failure = e.Wrap(entry.context);
      // If statement 2 of five fails, only 0 and 1 are sent again, and `failure` is returned even
      // when they succeed.
      std::erase_if(sent, [i](std::size_t k) { return k >= i; });
    } else {
      std::erase(sent, i);
    }
    // At the top of the loop an empty list means every statement, so going on here would send the
    // whole batch again.
    if (sent.empty()) return done();
  }
}

}  // namespace kivaro::account
