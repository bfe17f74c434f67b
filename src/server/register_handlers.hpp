#pragma once
// Passkey registration: an invited person enrols passkeys until the account is active.
#include <memory>

#include "account/deps.hpp"
#include "http/handler.hpp"

namespace kivaro::server {

// POST /auth/webauthn/register/begin and /finish.
http::Handler registerBegin(std::shared_ptr<const account::Deps> d);
http::Handler registerFinish(std::shared_ptr<const account::Deps> d);

}  // namespace kivaro::server
