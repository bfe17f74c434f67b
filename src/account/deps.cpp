/*
 * Builds one audit event from the attempt's client address and user agent and the outcome the
 * caller names; the user id is the argument's, not at.userID.
 */
#include "account/deps.hpp"

namespace kivaro::account {

void Record(const Deps& d, const Attempt& at, std::string_view type, std::int64_t userID, bool ok,
            std::string detail) {
  d.audit.Record(audit::Event{.UserID = userID,
                              .Type = std::string(type),
                              .OK = ok,
                              .Detail = std::move(detail),
                              .IP = at.client.IP,
                              .UserAgent = at.client.UserAgent});
}

}  // namespace kivaro::account
