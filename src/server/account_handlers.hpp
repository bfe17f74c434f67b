#pragma once
// A signed-in person managing their own account: sign-out, the account page and its API.
#include <memory>
#include <string_view>

#include "account/deps.hpp"
#include "http/handler.hpp"

namespace kivaro::server {

// POST /auth/logout, behind the session middleware without the guard: signing out without a
// session still clears the cookie.
http::Handler logout(std::shared_ptr<const account::Deps> d);

// GET /account behind the session middleware that loads the user: the page, or 302 to the
// sign-in page and back.
http::Handler accountPage(std::string_view rpID);

// The routes below sit behind the session middleware and its guard.
// GET /api/account
http::Handler accountView(std::shared_ptr<const account::Deps> d);
// GET /api/account/activity: the person's last events, newest first; a fetch by the account page
// itself (Sec-Fetch-Site: same-origin) is recorded as their last look.
http::Handler activityList(std::shared_ptr<const account::Deps> d);
// GET /api/account/sessions, DELETE /api/account/sessions/{id},
// POST /api/account/sessions/revoke-others
http::Handler sessionsList(std::shared_ptr<const account::Deps> d);
http::Handler sessionEnd(std::shared_ptr<const account::Deps> d);
http::Handler sessionsEndOthers(std::shared_ptr<const account::Deps> d);
// GET /api/account/passkeys, PATCH and DELETE /api/account/passkeys/{id},
// POST /api/account/passkeys/begin and /finish
http::Handler passkeysList(std::shared_ptr<const account::Deps> d);
http::Handler passkeyRename(std::shared_ptr<const account::Deps> d);
http::Handler passkeyRemove(std::shared_ptr<const account::Deps> d);
http::Handler passkeyAddBegin(std::shared_ptr<const account::Deps> d);
http::Handler passkeyAddFinish(std::shared_ptr<const account::Deps> d);
// POST /api/account/totp/begin and /finish, DELETE /api/account/totp
http::Handler appBegin(std::shared_ptr<const account::Deps> d);
http::Handler appFinish(std::shared_ptr<const account::Deps> d);
http::Handler appRemove(std::shared_ptr<const account::Deps> d);

}  // namespace kivaro::server
