#pragma once
// An invitation read whatever its state, for the one caller that must accept a used one: a
// person continuing the registration of a pending account names the invitation it came from.
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "invite/invite.hpp"
#include "postgres/pool.hpp"

namespace kivaro::server {

// invite::ErrNotFound when no row can be read for the token, the database being down included.
Result<invite::Invite> findInvite(const postgres::Pool& pool, const Context& ctx,
                                  std::string_view token);

}  // namespace kivaro::server
