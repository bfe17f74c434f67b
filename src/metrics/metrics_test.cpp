#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kivaro::metrics {
namespace {

bool has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

// Handles resolved once keep counting into the series they were resolved for; an answer's status
// lands in its class, and a sampled value is read at the moment of rendering.
TEST(Registry, CountsWhatItsHandlesWereResolvedFor) {
  Registry r("1.2.3");
  const RouteStats whoami = r.Route("GET /whoami");
  whoami.Observe(200, std::chrono::milliseconds(2));
  whoami.Observe(204, std::chrono::milliseconds(20));
  whoami.Observe(503, std::chrono::seconds(3));
  r.Route("unmatched").Observe(404, {});
  r.SignIn("code", "refused").Inc();
  r.RateLimited("login:begin").Inc();
  double inUse = 1;
  r.Sample("kivaro_test_in_use", "a gauge", Kind::Gauge, [&inUse] { return inUse; });
  inUse = 7;

  const std::string text = r.Render();
  for (const std::string line : {
           R"(kivaro_http_requests_total{route="GET /whoami",status="2xx"} 2)",
           R"(kivaro_http_requests_total{route="GET /whoami",status="5xx"} 1)",
           R"(kivaro_http_requests_total{route="GET /whoami",status="4xx"} 0)",
           R"(kivaro_http_requests_total{route="unmatched",status="4xx"} 1)",
           R"(kivaro_http_request_duration_seconds_count{route="GET /whoami"} 3)",
           R"(kivaro_http_request_duration_seconds_bucket{route="GET /whoami",le="0.0025"} 1)",
           R"(kivaro_http_request_duration_seconds_bucket{route="GET /whoami",le="2.5"} 2)",
           R"(kivaro_signins_total{method="code",outcome="refused"} 1)",
           R"(kivaro_ratelimit_refusals_total{limiter="login:begin"} 1)",
           R"(kivaro_audit_writes_lost_total 0)",
           R"(kivaro_build_info{version="1.2.3"} 1)",
           "# TYPE kivaro_test_in_use gauge",
           "kivaro_test_in_use 7",
       })
    EXPECT_TRUE(has(text, line)) << line << "\n" << text;
}

// Off, nothing is kept and nothing rendered, and what it hands out may be used all the same.
TEST(Registry, OffCountsNothing) {
  const Registry off = Registry::Off();
  EXPECT_FALSE(off.On());
  off.Route("GET /whoami").Observe(200, {});
  off.SignIn("passkey", "ok").Inc();
  Counter().Inc();
  RouteStats().Observe(500, {});
  EXPECT_EQ(off.Render(), "");
}

}  // namespace
}  // namespace kivaro::metrics
