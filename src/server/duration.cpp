/*
 * Splits a signed count of seconds by division and remainder; 3661 gives 1, 1 and 1, so "1h1m1s".
 */
#include "server/duration.hpp"

#include <string>

namespace kivaro::server {

std::string formatDuration(std::chrono::seconds d) {
  long long s = d.count();
  std::string sign;
  // Division truncates toward zero, so a negative count would repeat the minus in each part; -61
  // must read "-1m1s".
  if (s < 0) {
    sign = "-";
    s = -s;
  }
  const long long h = s / 3600, m = s / 60 % 60, sec = s % 60;
  auto n = [](long long v) { return std::to_string(v); };
  if (h > 0) return sign + n(h) + "h" + n(m) + "m" + n(sec) + "s";
  if (m > 0) return sign + n(m) + "m" + n(sec) + "s";
  return sign + n(sec) + "s";
}

}  // namespace kivaro::server
