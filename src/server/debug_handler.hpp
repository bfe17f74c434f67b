#pragma once
#include <memory>

#include "account/deps.hpp"
#include "http/handler.hpp"

namespace kivaro::server {

// POST /debug/session, registered only in the development environment.
http::Handler debugSession(std::shared_ptr<const account::Deps> d);

}  // namespace kivaro::server
