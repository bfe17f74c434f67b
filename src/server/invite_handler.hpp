#pragma once
#include "http/handler.hpp"
#include "invite/store.hpp"

namespace kivaro::server {

// GET /api/invite.
http::Handler inviteHandler(invite::Store invites);

}  // namespace kivaro::server
