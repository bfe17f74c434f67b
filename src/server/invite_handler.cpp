/*
 * Answers an invitation lookup: a missing or empty token gets 400 before the store is asked, a
 * failed validation takes its status and message from invite::LookupErrorFor, and a valid one
 * returns the email and username.
 */
#include "server/invite_handler.hpp"

#include <boost/json.hpp>

#include "server/json.hpp"

namespace kivaro::server {

http::Handler inviteHandler(invite::Store invites) {
  return [invites](http::Request& req, http::Response& res) {
    const auto token = req.Query("token");
    if (!token || token->empty())
      return writeJSON(res, 400, boost::json::object{{"error", "token is required"}});
    auto inv = invites.Validate(req.ctx, *token);
    if (!inv) {
      const auto e = invite::LookupErrorFor(inv.error());
      return writeJSON(res, e.status, boost::json::object{{"error", e.message}});
    }
    writeJSON(res, 200, boost::json::object{{"email", inv->Email}, {"username", inv->Username}});
  };
}

}  // namespace kivaro::server
