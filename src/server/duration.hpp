#pragma once
#include <chrono>
#include <string>

namespace kivaro::server {

// A whole number of seconds as hours, minutes and seconds with unit letters, largest unit first,
// leading zero units left out: "1h0m0s", "59m12s", "12s", "0s".
std::string formatDuration(std::chrono::seconds d);

}  // namespace kivaro::server
