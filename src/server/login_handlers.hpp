#pragma once
// Passkey sign-in: an assertion ceremony that ends in a session.
#include <memory>

#include "account/deps.hpp"
#include "http/handler.hpp"

namespace kivaro::server {

// POST /auth/webauthn/login/begin and /finish.
http::Handler loginBegin(std::shared_ptr<const account::Deps> d);
http::Handler loginFinish(std::shared_ptr<const account::Deps> d);

// POST /auth/passkey/begin and /finish: the same sign-in without an address, for discoverable
// passkeys.
http::Handler passkeyBegin(std::shared_ptr<const account::Deps> d);
http::Handler passkeyFinish(std::shared_ptr<const account::Deps> d);

}  // namespace kivaro::server
