/*
 * Resolves label combinations to prometheus-cpp pointers once, so counting an event later takes a
 * null check and an increment instead of a lookup by labels. Handles given out by a Registry write
 * straight into series living inside its Impl; Render collects those, reads the sampled callbacks
 * and serializes both together. A null impl_ means off: handles come back empty, Sample drops its
 * callback and Render gives an empty string. Handles are plain pointers, so the Impl has to
 * outlive their use.
 */
#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <vector>

namespace kivaro::metrics {

namespace {

// From well under a millisecond (a page from memory) to the seconds a stalled database costs.
const prometheus::Histogram::BucketBoundaries& durationBuckets() {
  // Upper bounds in seconds, in ascending order as a histogram needs them; anything above 10 falls
  // into the implicit +Inf bucket.
  static const prometheus::Histogram::BucketBoundaries kBuckets{
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return kBuckets;
}

// The order is shared with RouteStats::byClass_: Route fills slot i with the label at i, and
// Observe picks the slot as class minus one.
constexpr std::array<std::string_view, 5> kStatusClasses{"1xx", "2xx", "3xx", "4xx", "5xx"};

struct SampledValue {
  std::string name, help;
  Kind kind;
  std::function<double()> read;
};

}  // namespace

void Counter::Inc() const {
  if (c_) c_->Increment();
}

void RouteStats::Observe(int status, std::chrono::steady_clock::duration took) const {
  // Route sets took_ together with all five counters, so one null test covers the array as well.
  if (!took_) return;
  const int cls = status / 100;
  // 404 gives class 4 and slot 3, "4xx". A status outside 100 to 599 is counted in no class, yet
  // its duration is still recorded.
  if (cls >= 1 && cls <= 5) byClass_[static_cast<std::size_t>(cls - 1)]->Increment();
  took_->Observe(std::chrono::duration<double>(took).count());
}

struct Registry::Impl {
  // Declared first because members initialize in declaration order and every family below
  // registers itself here.
  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& requests =
      prometheus::BuildCounter()
          .Name("kivaro_http_requests_total")
          .Help("Answered requests by route pattern and status class")
          .Register(registry);
  prometheus::Family<prometheus::Histogram>& duration =
      prometheus::BuildHistogram()
          .Name("kivaro_http_request_duration_seconds")
          .Help("Time from routing a request to its answer being ready, by route pattern")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& signIns =
      prometheus::BuildCounter()
          .Name("kivaro_signins_total")
          .Help("Finished sign-ins by method and outcome")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& registrations =
      prometheus::BuildCounter()
          .Name("kivaro_registrations_total")
          .Help("Finished registration steps by method and outcome")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& limited =
      prometheus::BuildCounter()
          .Name("kivaro_ratelimit_refusals_total")
          .Help("Requests refused by a rate limit, by limiter")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& auditLost =
      prometheus::BuildCounter()
          .Name("kivaro_audit_writes_lost_total")
          .Help("Audit events that could not be written")
          .Register(registry);
  std::vector<SampledValue> sampled;
};

Registry::Registry(std::string_view version) : impl_(std::make_unique<Impl>()) {
  prometheus::BuildGauge()
      .Name("kivaro_build_info")
      .Help("The running program's version")
      .Register(impl_->registry)
      .Add({{"version", std::string(version)}})
      .Set(1);
  // Present from the start, so a rate over it has a beginning.
  impl_->auditLost.Add({});
}

Registry::Registry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Registry Registry::Off() { return Registry(std::unique_ptr<Impl>()); }
Registry::~Registry() = default;
// Moving hands over the heap-allocated Impl without relocating it, so handles resolved earlier
// keep pointing at the same series.
Registry::Registry(Registry&&) noexcept = default;
Registry& Registry::operator=(Registry&&) noexcept = default;

RouteStats Registry::Route(std::string_view pattern) const {
  RouteStats s;
  if (!impl_) return s;
  const std::string route(pattern);
  // All five classes are created up front, so one that has not occurred yet is exported as 0
  // rather than missing.
  for (std::size_t i = 0; i < kStatusClasses.size(); ++i)
    s.byClass_[i] = &impl_->requests.Add({{"route", route}, {"status", std::string(kStatusClasses[i])}});
  s.took_ = &impl_->duration.Add({{"route", route}}, durationBuckets());
  return s;
}

namespace {
// Add returns the existing counter when the labels are already known, so resolving the same pair
// twice yields handles to one series.
prometheus::Counter& byMethod(prometheus::Family<prometheus::Counter>& family,
                              std::string_view method, std::string_view outcome) {
  return family.Add({{"method", std::string(method)}, {"outcome", std::string(outcome)}});
}
}  // namespace

Counter Registry::SignIn(std::string_view method, std::string_view outcome) const {
  if (!impl_) return Counter();
  return Counter(&byMethod(impl_->signIns, method, outcome));
}

Counter Registry::Registration(std::string_view method, std::string_view outcome) const {
  if (!impl_) return Counter();
  return Counter(&byMethod(impl_->registrations, method, outcome));
}

Counter Registry::RateLimited(std::string_view limiter) const {
  if (!impl_) return Counter();
  return Counter(&impl_->limited.Add({{"limiter", std::string(limiter)}}));
}

Counter Registry::AuditLost() const {
  if (!impl_) return Counter();
  return Counter(&impl_->auditLost.Add({}));
}

void Registry::Sample(std::string name, std::string help, Kind kind, std::function<double()> read) {
  if (!impl_) return;
  // The vector has no lock, which is why registration must be over before rendering starts.
  impl_->sampled.push_back({std::move(name), std::move(help), kind, std::move(read)});
}

std::string Registry::Render() const {
  if (!impl_) return {};
  std::vector<prometheus::MetricFamily> families = impl_->registry.Collect();
  for (const auto& s : impl_->sampled) {
    prometheus::ClientMetric m;
    const double v = s.read();
    // The metric type passed below decides which member the serializer reads, so the value must go
    // into the matching one.
    if (s.kind == Kind::Counter) m.counter.value = v;
    else m.gauge.value = v;
    families.push_back({s.name, s.help,
                        s.kind == Kind::Counter ? prometheus::MetricType::Counter
                                                : prometheus::MetricType::Gauge,
                        {m}});
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace kivaro::metrics
