#pragma once
// Enrolment of an authenticator app and sign-in with its codes.
#include <memory>

#include "account/deps.hpp"
#include "http/handler.hpp"

namespace kivaro::server {

// POST /auth/totp/setup/begin, /auth/totp/setup/finish and /auth/totp/login.
http::Handler totpSetupBegin(std::shared_ptr<const account::Deps> d);
http::Handler totpSetupFinish(std::shared_ptr<const account::Deps> d);
http::Handler totpLogin(std::shared_ptr<const account::Deps> d);

}  // namespace kivaro::server
