#include "session/session_users.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "session/store.hpp"

namespace kivaro::session {

namespace {
// Private to this file, so no other package can read or overwrite the slot.
struct loadedUser {
  user::Store::WithRoles user;
};
}  // namespace

// Session id to user id. Only ids whose row was read are entered, so a forged cookie (which
// never gets past the signature check anyway) cannot fill it.
struct SessionUsers::Known {
  explicit Known(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex mu;
  std::unordered_map<std::string, std::int64_t> users;

  std::optional<std::int64_t> find(std::string_view id) {
    std::lock_guard lk(mu);
    auto it = users.find(std::string(id));
    if (it == users.end()) return std::nullopt;
    return it->second;
  }
  void remember(std::string_view id, std::int64_t userID) {
    std::lock_guard lk(mu);
    if (capacity == 0) return;
    if (users.size() >= capacity && !users.contains(std::string(id))) users.erase(users.begin());
    users.insert_or_assign(std::string(id), userID);
  }
  void forget(std::string_view id) {
    std::lock_guard lk(mu);
    users.erase(std::string(id));
  }
};

SessionUsers::SessionUsers(const postgres::Pool& pg, std::size_t remembered)
    : pg_(&pg), known_(std::make_shared<Known>(remembered)) {}

session::Loader SessionUsers::Loader() const {
  return [pg = pg_, known = known_](http::Request& req, std::string_view id) -> Result<Session> {
    if (const auto userID = known->find(id)) {
      std::vector<postgres::Statement> batch{Store::GetStatement(id)};
      for (auto& st : user::Store::WithRolesStatements(*userID)) batch.push_back(std::move(st));
      const auto answers = pg->QueryBatch(batch, req.ctx);
      auto s = Store::GetFrom(answers[0]);
      if (!s && s.error().is(ErrNotFound)) known->forget(id);
      if (!s || s->UserID != *userID) return s;
      req.SetValue(loadedUser{user::Store::WithRolesFrom(answers[1], answers[2])});
      return s;
    }
    auto s = Store(*pg).Get(req.ctx, id);
    if (!s) return s;
    known->remember(id, s->UserID);
    req.SetValue(loadedUser{user::Store(*pg).GetWithRoles(req.ctx, s->UserID)});
    return s;
  };
}

const user::Store::WithRoles* SessionUsers::UserOf(const http::Request& req) {
  const auto* v = req.Value<loadedUser>();
  return v ? &v->user : nullptr;
}

}  // namespace kivaro::session
