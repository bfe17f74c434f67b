#pragma once
// The running service's counters and histograms and their Prometheus text exposition. Every label
// value is named where the series is wired (route patterns as registered, methods, outcomes,
// limiter names), never taken from a request, so the set of series stays bounded. A series is
// resolved once, at wiring time; a request only bumps the handle it was given.
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace prometheus {
class Counter;
class Histogram;
}  // namespace prometheus

namespace kivaro::metrics {

// One counter series. A default one counts nothing: what components get with metrics off.
class Counter {
 public:
  Counter() = default;
  void Inc() const;

 private:
  friend class Registry;
  explicit Counter(prometheus::Counter* c) : c_(c) {}
  prometheus::Counter* c_ = nullptr;  // owned by the registry
};

// One route's answers by status class and how long they took. A default one records nothing.
class RouteStats {
 public:
  RouteStats() = default;
  void Observe(int status, std::chrono::steady_clock::duration took) const;

 private:
  friend class Registry;
  std::array<prometheus::Counter*, 5> byClass_{};  // 1xx ... 5xx; owned by the registry
  prometheus::Histogram* took_ = nullptr;
};

// What a sampled value reads as.
enum class Kind { Counter, Gauge };

// Owns every series; built once by the program and handed down. Resolving a series and rendering
// are safe from any thread; Sample must be called before the first Render.
class Registry {
 public:
  // On, with kivaro_build_info carrying `version`.
  explicit Registry(std::string_view version);
  // Off: every handle it resolves records nothing, and it renders nothing.
  static Registry Off();
  ~Registry();
  Registry(Registry&&) noexcept;
  Registry& operator=(Registry&&) noexcept;

  bool On() const { return impl_ != nullptr; }

  // `pattern` as the route was registered ("GET /whoami"), or "unmatched" for the router's own
  // answers (not found, wrong method, redirects).
  RouteStats Route(std::string_view pattern) const;
  // Finished sign-ins and registration steps; `outcome` "ok", "refused" or "failed".
  Counter SignIn(std::string_view method, std::string_view outcome) const;
  Counter Registration(std::string_view method, std::string_view outcome) const;
  Counter RateLimited(std::string_view limiter) const;
  Counter AuditLost() const;
  // A value a component keeps itself, read at every scrape. `read` runs on the metrics
  // listener's thread and must stay callable for as long as the registry renders.
  void Sample(std::string name, std::string help, Kind kind, std::function<double()> read);

  // The Prometheus text exposition of every series.
  std::string Render() const;

 private:
  struct Impl;
  explicit Registry(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivaro::metrics
