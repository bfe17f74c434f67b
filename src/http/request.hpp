#pragma once
// One HTTP request as handlers see it. The server fills it; wrappers may adjust the body limit
// and attach per-request values (the session) through the typed context slot.
#include <any>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace kivaro::http {

// Returned by Request::Body when the body is larger than the limit in force.
inline constexpr Sentinel ErrBodyTooLarge{"http: request body too large"};

// Header names compare without regard to letter case; values keep their order.
class Headers {
 public:
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);  // replaces every value of that name
  void Del(std::string_view name);
  // First value, or empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class Request {
 public:
  std::string method;         // as sent, letter case kept
  std::string target;         // request target as sent: path and query
  std::string path;           // percent-decoded path, no query
  std::string raw_query;      // after "?", undecoded
  Headers headers;
  std::string remote_addr;    // peer "host:port" ("[::1]:port" for IPv6)
  bool tls = false;           // the connection itself is TLS (never, behind the proxy)
  Context ctx;                // cancelled when the client goes away

  // The request body, once read by the server. Fails with ErrBodyTooLarge when the body exceeded
  // the limit in force (SetBodyLimit, or the server's own cap); the server then closes the
  // connection after the answer.
  Result<std::string_view> Body() const;
  void SetBodyLimit(std::size_t max) { body_limit_ = max; }
  std::size_t BodyLimit() const { return body_limit_; }
  bool BodyLimitHit() const { return body_limit_hit_; }

  // First value of query parameter `name`, percent-decoded; nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // Values of every cookie named `name`, in header order.
  std::vector<std::string> Cookies(std::string_view name) const;

  // Typed per-request values: one slot per type.
  template <class T>
  void SetValue(T value) { values_[std::type_index(typeid(T))] = std::move(value); }
  template <class T>
  const T* Value() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // Used by the server.
  void SetBody(std::string body, bool overflowed) {
    body_ = std::move(body);
    overflowed_ = overflowed;
  }

 private:
  std::string body_;
  bool overflowed_ = false;
  std::size_t body_limit_ = static_cast<std::size_t>(-1);
  mutable bool body_limit_hit_ = false;
  std::unordered_map<std::type_index, std::any> values_;
};

}  // namespace kivaro::http
