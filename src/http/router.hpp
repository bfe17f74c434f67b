#pragma once
// Method-and-path routing. "GET /x" matches GET and HEAD on /x; a pattern ending in "/" matches
// its whole subtree; the most specific pattern wins (exact beats subtree, longer subtree beats
// shorter). Only other methods matching: 405 with "Allow". A path that is not canonical ("."/".."
// segments, doubled slashes), or a subtree root without its slash ("/assets"), gets 301.
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace kivaro::http {

class Router {
 public:
  // `pattern` is "METHOD /path" ; throws std::invalid_argument on a malformed or repeated one
  // (a programming error found at start-up).
  void Handle(std::string_view pattern, Handler h);
  void Serve(Request& req, Response& res) const;
  // A handler that serves through this router; the router must outlive it.
  Handler AsHandler() const;

 private:
  struct Route {
    std::string method, path;
    bool subtree;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Lexical cleaning of a URL path: resolves "." and "..", folds doubled slashes, keeps a
// trailing slash, never climbs above "/". The result always begins with "/".
std::string CleanPath(std::string_view path);

}  // namespace kivaro::http
