#pragma once
#include <functional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace kivaro::http {

using Handler = std::function<void(Request&, Response&)>;
// A wrapper: takes the next handler and returns one that runs around it.
using Middleware = std::function<Handler(Handler)>;

// Applies wrappers so that the first listed is outermost.
Handler Chain(Handler h, std::initializer_list<Middleware> outermostFirst);

}  // namespace kivaro::http
