#pragma once
#include <functional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace kivaro::http {

using Handler = std::function<void(Request&, Response&)>;

// Whether a handler may wait on something outside the process (PostgreSQL, Redis, the disk).
// The server runs Quick ones on the thread that read the request, saving two thread hand-offs;
// the others on its worker pool, where a slow database stalls nobody else.
enum class Runs { MayWait, Quick };
// A wrapper: takes the next handler and returns one that runs around it.
using Middleware = std::function<Handler(Handler)>;

// Applies wrappers so that the first listed is outermost.
Handler Chain(Handler h, std::initializer_list<Middleware> outermostFirst);

}  // namespace kivaro::http
