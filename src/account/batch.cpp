#include "account/batch.hpp"

#include <utility>

namespace kivaro::account {

Answers Read(const Deps& d, const Attempt& at, std::vector<postgres::Statement> stmts) {
  return d.db->QueryBatch(stmts, at.ctx);
}

Holder ReadHolder(const Deps& d, const Attempt& at, std::string_view handle) {
  auto answers = Read(d, at, {user::Store::GetByHandleStatement(handle),
                              user::Store::CredentialsByHandleStatement(handle)});
  return {user::Store::GetByHandleFrom(answers[0]), user::Store::CredentialsFrom(answers[1])};
}

std::size_t Writes::Add(postgres::Statement st, std::string context, OnFailure failed) {
  stmts_.push_back(std::move(st));
  entries_.push_back({std::move(context), std::move(failed)});
  return stmts_.size() - 1;
}

void Writes::Record(std::string_view type, std::int64_t userID, bool ok, std::string detail) {
  audit::Event ev{.UserID = userID,
                  .Type = std::string(type),
                  .OK = ok,
                  .Detail = std::move(detail),
                  .IP = at_->client.IP,
                  .UserAgent = at_->client.UserAgent};
  auto st = audit::Logger::Statement(ev);
  const auto* logger = &d_->audit;
  Add(std::move(st), "audit",
      [logger, ev = std::move(ev)](const Error& e) { logger->Failed(ev, e); });
}

Result<std::vector<std::vector<postgres::Row>>> Writes::Send() const {
  auto answers = d_->db->QueryBatch(stmts_, at_->ctx);
  std::vector<std::vector<postgres::Row>> out;
  out.reserve(answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The statements after a failed one were skipped: the first failure is the cause.
    if (!answers[i]) {
      entries_[i].failed(answers[i].error());
      return Wrap(answers[i].error(), entries_[i].context);
    }
    out.push_back(std::move(*answers[i]));
  }
  return out;
}

}  // namespace kivaro::account
