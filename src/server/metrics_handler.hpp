#pragma once
// GET /metrics, served on a listener of its own so that the public proxy never reaches it.
#include "http/handler.hpp"
#include "metrics/metrics.hpp"

namespace kivaro::server {

// The registry must outlive the handler.
http::Handler metricsHandler(const metrics::Registry& counted);

}  // namespace kivaro::server
