#pragma once
// Method-and-path routing. "GET /x" matches GET and HEAD on /x, "* /x" every method; a pattern ending in "/" matches
// its whole subtree; the most specific pattern wins (exact beats subtree, longer subtree beats
// shorter). Only other methods matching: 405 with "Allow". A path that is not canonical ("."/".."
// segments, doubled slashes), or a subtree root without its slash ("/assets"), gets 301.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace kivaro::http {

class Router {
 public:
  // `pattern` is "METHOD /path" ; throws std::invalid_argument on a malformed or repeated one
  // (a programming error found at start-up). `runs` says whether the handler may wait.
  void Handle(std::string_view pattern, Handler h, Runs runs = Runs::MayWait);
  void Serve(Request& req, Response& res) const;
  // A handler that serves through this router; the router must outlive it.
  Handler AsHandler() const;
  // Whether Serve would answer `req` without waiting: a route registered as Runs::Quick, or an
  // answer of the router's own (redirect, 404, 405). For ServerOptions::quick.
  bool Quick(const Request& req) const;

  // Told of every answer Serve gives, with its status and how long the handler took.
  using Observer = std::function<void(int status, std::chrono::steady_clock::duration took)>;
  // `observerFor` is asked once per route, with its pattern as registered ("GET /whoami"), and
  // once for the router's own answers ("unmatched"), for routes registered before and after;
  // a request then finds its observer with its route, nothing looked up. Set before serving.
  void Observe(std::function<Observer(std::string_view pattern)> observerFor);

 private:
  struct Route {
    std::string method, path;
    bool subtree;
    Handler handler;
    Runs runs;
    Observer observed = {};
  };
  // What Serve does with a request: run `route`, or answer itself (status 301, 400, 404, 405).
  struct Resolution {
    const Route* route = nullptr;
    int status = 0;
    std::string location = {};  // for 301
  };
  Resolution resolve(const Request& req) const;
  void answer(Resolution r, Request& req, Response& res) const;
  std::vector<Route> routes_;
  std::function<Observer(std::string_view pattern)> observerFor_;
  Observer unmatched_;
};

// Lexical cleaning of a URL path: resolves "." and "..", folds doubled slashes, keeps a
// trailing slash, never climbs above "/". The result always begins with "/".
std::string CleanPath(std::string_view path);

}  // namespace kivaro::http
