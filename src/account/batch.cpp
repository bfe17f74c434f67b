#include "account/batch.hpp"

#include <utility>

namespace kivaro::account {

Answers Read(const Deps& d, const Attempt& at, std::vector<postgres::Statement> stmts) {
  return d.db->QueryBatch(stmts, at.ctx);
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
  const std::size_t invitation = reads.size();
  if (!token.empty()) reads.push_back(invite::Store::GetStatement(token));
  const auto answers = Read(d, at, std::move(reads));
  return {.holder = holderFrom(answers),
          .invitation = token.empty() ? Result<invite::Invite>(Unexpected(invite::ErrNotFound))
                                      : invite::Store::GetFrom(answers[invitation])};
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

void Writes::addEvent(postgres::Statement st, audit::Event ev) {
  const auto* logger = &d_->audit;
  Add(std::move(st), "audit",
      [logger, ev = std::move(ev)](const Error& e) { logger->Failed(ev, e); });
}

void Writes::Record(std::string_view type, std::int64_t userID, bool ok, std::string detail) {
  auto ev = event(type, userID, ok, std::move(detail));
  auto st = audit::Logger::Statement(ev);
  addEvent(std::move(st), std::move(ev));
}

void Writes::RecordByEmail(std::string_view type, std::string_view emailKey, bool ok,
                           std::string detail) {
  auto ev = event(type, 0, ok, std::move(detail));
  auto st = audit::Logger::StatementByEmail(ev, emailKey);
  addEvent(std::move(st), std::move(ev));
}

std::size_t Writes::AddRecorded(postgres::Statement change, std::string context, OnFailure failed,
                                audit::Logger::When when, std::string_view type,
                                std::int64_t userID, bool ok, std::string detail) {
  auto both = audit::Logger::Along(change, event(type, userID, ok, std::move(detail)), when);
  texts_.push_back(std::make_shared<const std::string>(std::move(both.sql)));
  return Add({*texts_.back(), std::move(both.params)}, std::move(context), std::move(failed));
}

Result<std::vector<std::vector<postgres::Row>>> Writes::Send() const {
  auto answers = d_->db->QueryBatch(stmts_, at_->ctx);
  std::vector<std::vector<postgres::Row>> out;
  out.reserve(answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The statements after a failed one were skipped: the first failure is the cause.
    if (!answers[i]) {
      const Error& e = answers[i].error();
      if (auto answer = entries_[i].refusal ? entries_[i].refusal(e) : std::nullopt)
        return std::unexpected(std::move(*answer));
      entries_[i].failed(e);
      return Wrap(e, entries_[i].context);
    }
    out.push_back(std::move(*answers[i]));
  }
  return out;
}

}  // namespace kivaro::account
