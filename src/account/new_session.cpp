/*
 * Builds a new session value and queues the statements that store it and end the account's oldest
 * ones. The first overload only queues, so the Session it returns is not in the database until the
 * caller sends `w`. The second brings its own Writes, sends it at once and returns the session
 * only when that succeeded.
 */
#include "account/new_session.hpp"

#include <string>

#include "session/cookie.hpp"

namespace kivaro::account {

Result<session::Session> IssueSession(Writes& w, const Deps& d, const Attempt& at,
                                      std::int64_t userID, std::string_view area) {
  auto id = session::GenerateID();
  if (!id) return Wrap(id.error(), "generate session id");
  // Read once, so ExpiresAt is exactly SessionTTL after CreatedAt.
  const auto now = timefmt::Now();
  session::Session s{.ID = *id,
                     .UserID = userID,
                     .CreatedAt = now,
                     .ExpiresAt = now + d.cfg.SessionTTL,
                     .IP = at.client.IP,
                     .UserAgent = at.client.UserAgent,
                     .Revoked = false};
  // The callback owns its log line, because `area` is only a view and may be gone by the time the
  // writes are sent.
  w.Add(session::Store::CreateStatement(s), "create session: insert session",
        [&d, line = std::string(area) + ": session create failed"](const Error& e) {
          d.log.Error(line, {{"error", e.Wrap("insert session")}});
        });
  // In the same transaction, so the new session is among those counted and always kept.
  w.AddBestEffort(session::Store::RevokeOldestStatement(userID, s.ID, d.cfg.MaxSessions),
                  "end oldest sessions",
                  [&d, line = std::string(area) + ": end oldest sessions failed"](const Error& e) {
                    d.log.Error(line, {{"error", e.Wrap("end oldest sessions")}});
                  });
  return s;
}

Result<session::Session> IssueSession(const Deps& d, const Attempt& at, std::int64_t userID,
                                      std::string_view area) {
  Writes w(d, at);
  auto s = IssueSession(w, d, at, userID, area);
  if (!s) return s;
  if (auto sent = w.Send(); !sent) return std::unexpected(sent.error());
  return s;
}

}  // namespace kivaro::account
