#include "account/new_session.hpp"

#include <string>

#include "session/cookie.hpp"

namespace kivaro::account {

Result<session::Session> IssueSession(const Deps& d, const Attempt& at, std::int64_t userID,
                                      std::string_view area) {
  auto id = session::GenerateID();
  if (!id) return Wrap(id.error(), "generate session id");
  const auto now = timefmt::Now();
  session::Session s{.ID = *id,
                     .UserID = userID,
                     .CreatedAt = now,
                     .ExpiresAt = now + d.cfg.SessionTTL,
                     .IP = at.client.IP,
                     .UserAgent = at.client.UserAgent,
                     .Revoked = false};
  if (auto ok = d.sessions.Create(at.ctx, s); !ok) {
    d.log.Error(std::string(area) + ": session create failed", {{"error", ok.error()}});
    return Wrap(ok.error(), "create session");
  }
  return s;
}

}  // namespace kivaro::account
