/*
 * Picks a handler for a request by method and path, and answers by itself when none fits. Handle
 * checks and stores routes; for each request Serve calls resolve to choose a route, a redirect or
 * an error, and answer carries that out. Quick asks the same resolve, so it predicts what Serve
 * will do. A Resolution points into routes_, and a Handle call may move that vector, so routes
 * must be in place before requests are served.
 */
#include "http/router.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <tuple>

#include "http/parse.hpp"

namespace kivaro::http {
namespace {

// "*" is a route for every method, for endpoints that answer whatever a proxy forwards.
bool methodMatches(std::string_view routeMethod, std::string_view method) {
  // Compares letter case too, so "get" does not match a GET route.
  return routeMethod == method || routeMethod == "*" || (routeMethod == "GET" && method == "HEAD");
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Dropping empty segments is what folds doubled slashes and ignores the leading one.
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // With nothing left to pop, ".." is ignored, so "/../../x" gives "/x".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto seg : segments) out.append("/").append(seg);
  if (out.empty()) return "/";
  // Looks at the input's last byte: "/a/b/../" gives "/a/" but "/a/b/.." gives "/a". An empty path
  // has returned above, so back() has a byte to read.
  if (path.back() == '/') out.push_back('/');
  return out;
}

void Router::Handle(std::string_view pattern, Handler h, Runs runs) {
  auto space = pattern.find(' ');
  if (space == std::string_view::npos) throw std::invalid_argument("route pattern without method: " + std::string(pattern));
  std::string_view method = pattern.substr(0, space);
  std::string_view path = pattern.substr(space + 1);
  while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
  // all_of is true for an empty range, hence the separate test for an empty method.
  if (method.empty() || !std::ranges::all_of(method, IsTokenChar))
    throw std::invalid_argument("route pattern with a bad method: " + std::string(pattern));
  // A pattern that is not canonical could never match: requests are cleaned before routing.
  if (path.empty() || path.front() != '/' || CleanPath(path) != path)
    throw std::invalid_argument("route pattern with a bad path: " + std::string(pattern));
  if (!h) throw std::invalid_argument("route without a handler: " + std::string(pattern));
  // All checks come before the push_back, so a refused pattern leaves the table as it was.
  for (const auto& r : routes_)
    if (r.method == method && r.path == path)
      throw std::invalid_argument("route registered twice: " + std::string(pattern));
  routes_.push_back(Route{std::string(method), std::string(path), path.back() == '/', std::move(h), runs});
  // Covers routes added after Observe; Observe itself covers the earlier ones.
  if (observerFor_) routes_.back().observed = observerFor_(std::string(method) + " " + std::string(path));
}

void Router::Observe(std::function<Observer(std::string_view pattern)> observerFor) {
  observerFor_ = std::move(observerFor);
  for (auto& r : routes_) r.observed = observerFor_(r.method + " " + r.path);
  unmatched_ = observerFor_("unmatched");
}

Router::Resolution Router::resolve(const Request& req) const {
  if (req.path.empty() || req.path.front() != '/') return {.status = 400};

  // The most specific route for (method, path): exact path over subtree, longer subtree over
  // shorter; for HEAD a route of its own over the GET route that also serves it.
  auto best = [&](std::string_view method, std::string_view path) -> const Route* {
    const Route* found = nullptr;
    auto rank = [&](const Route& r) {
      // Tuples compare left to right, so the method only decides between equal paths. For HEAD, a
      // "GET" and a "*" route on one path rank the same, and the one registered first stays.
      return std::tuple(!r.subtree, r.path.size(), r.method == method);
    };
    for (const auto& r : routes_) {
      if (!methodMatches(r.method, method)) continue;
      // A subtree path ends in '/', so "/assets/" takes "/assets/x" but not "/assetsx".
      const bool hit = r.subtree ? path.starts_with(r.path) : path == r.path;
      if (hit && (!found || rank(r) > rank(*found))) found = &r;
    }
    return found;
  };
  auto redirect = [&](const std::string& path) {
    std::string location = EscapePath(path);
    // The path was decoded and must be escaped again; the query never was, so it goes back as it
    // came.
    if (!req.raw_query.empty()) location += "?" + req.raw_query;
    return Resolution{.status = 301, .location = std::move(location)};
  };

  const std::string cleaned = CleanPath(req.path);
  const Route* route = best(req.method, cleaned);
  const bool exact = route && (!route->subtree || route->path == cleaned);
  // This comes before the plain cleaning redirect, so "/x/../assets" goes to "/assets/" in one
  // step instead of two.
  if (!exact && cleaned.back() != '/') {
    // "/assets" when only the subtree "/assets/" is there: send the client to the subtree.
    const std::string withSlash = cleaned + "/";
    const Route* root = best(req.method, withSlash);
    if (root && root->subtree && root->path == withSlash) return redirect(withSlash);
  }
  // Applies even when no route matches: the client is sent to the clean path first and gets its
  // 404 or 405 there.
  if (cleaned != req.path) return redirect(cleaned);
  if (route) return {.route = route};
  // Stands for 404 as well; answer tells the two apart.
  return {.status = 405};
}

void Router::Serve(Request& req, Response& res) const {
  auto r = resolve(req);
  // Refers to the observer inside routes_ or to unmatched_, so it stays valid when r is moved
  // below.
  const Observer& observed = r.route ? r.route->observed : unmatched_;
  if (!observed) return answer(std::move(r), req, res);
  const auto start = std::chrono::steady_clock::now();
  answer(std::move(r), req, res);
  // Not reached when a handler throws, so such a request goes unobserved.
  observed(res.status, std::chrono::steady_clock::now() - start);
}

void Router::answer(Resolution r, Request& req, Response& res) const {
  if (r.route) return r.route->handler(req, res);
  if (r.status == 400) return PlainError(res, 400, "bad request");
  if (r.status == 301) {
    res.headers.Set("Location", std::move(r.location));
    res.status = 301;
    return;
  }
  const std::string cleaned = CleanPath(req.path);
  // Sorted and free of duplicates, so Allow does not depend on registration order. "*" cannot get
  // in: a matching "*" route would have been chosen by resolve.
  std::set<std::string> allowed;
  for (const auto& route : routes_) {
    const bool hit = route.subtree ? cleaned.starts_with(route.path) : cleaned == route.path;
    if (!hit) continue;
    allowed.insert(route.method);
    if (route.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) return PlainError(res, 404, "404 page not found");
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  res.headers.Set("Allow", std::move(allow));
  PlainError(res, 405, "Method Not Allowed");
}

bool Router::Quick(const Request& req) const {
  const auto r = resolve(req);
  return !r.route || r.route->runs == Runs::Quick;
}

Handler Router::AsHandler() const {
  return [this](Request& req, Response& res) { Serve(req, res); };
}

}  // namespace kivaro::http
