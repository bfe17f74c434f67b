#pragma once
// The session a cookie names together with its user and the user's roles, as /whoami needs them.
// Which user a session belongs to never changes, so once a session has been seen its three
// lookups go to the database in one round trip; a session seen for the first time takes two.
// Nothing that can change is kept: expiry, revocation, the user's row and roles are read afresh
// by every request.
#include <cstddef>
#include <memory>

#include "http/request.hpp"
#include "postgres/pool.hpp"
#include "session/middleware.hpp"
#include "user/store.hpp"

namespace kivaro::session {

class SessionUsers {
 public:
  // Remembers the users of up to `remembered` sessions; past that, some are forgotten and take
  // two round trips again.
  explicit SessionUsers(const postgres::Pool& pg, std::size_t remembered = 10000);

  // A session::Middleware loader that leaves the session's user and roles on the request.
  session::Loader Loader() const;
  // What the loader left on `req`; nullptr when it loaded no session.
  static const user::Store::WithRoles* UserOf(const http::Request& req);

 private:
  struct Known;
  const postgres::Pool* pg_;
  std::shared_ptr<Known> known_;  // shared by the loaders handed out
};

}  // namespace kivaro::session
