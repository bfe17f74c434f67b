#include "site/fileserver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/timefmt.hpp"
#include "site/beneath.hpp"
#include "site/mime.hpp"

namespace kivaro::site {

namespace {

// A multi-range answer is assembled in memory; beyond this the whole file is streamed instead,
// which the client must accept in place of ranges.
constexpr std::uint64_t kMaxMultipartBytes = 8 * 1024 * 1024;

bool readAt(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  const std::size_t base = out.size();
  out.resize(base + length);
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + base + done, length - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Whole seconds: what HTTP dates carry, so comparisons with them are exact.
using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// The three date forms a recipient must accept: IMF-fixdate, the obsolete RFC 850 form and
// asctime. The obsolete forms are rewritten as IMF-fixdate and parsed by the one parser.
std::optional<Seconds> parseHTTPDate(std::string_view s) {
  std::optional<timefmt::Time> t = timefmt::ParseIMFFixdate(s);
  if (!t) {
    char rebuilt[40];
    char month[4] = {};
    int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
    const auto comma = s.find(", ");
    std::string text(s);
    char tail[8] = {};
    int used = 0;
    if (comma != std::string_view::npos && comma >= 6 &&
        std::sscanf(text.c_str() + comma + 2, "%2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3s%n", &day, month,
                    &year, &hh, &mm, &ss, tail, &used) == 7 &&
        std::string_view(tail) == "GMT" && comma + 2 + static_cast<std::size_t>(used) == s.size()) {
      year += year < 70 ? 2000 : 1900;
    } else if (s.size() == 24 && std::sscanf(text.c_str() + 4, "%3[A-Za-z] %2d %2d:%2d:%2d %4d%n",
                                              month, &day, &hh, &mm, &ss, &year, &used) == 6 &&
               used == 20 && s[3] == ' ') {
    } else {
      return std::nullopt;
    }
    std::snprintf(rebuilt, sizeof rebuilt, "Xxx, %02d %.3s %04d %02d:%02d:%02d GMT", day, month,
                  year, hh, mm, ss);
    t = timefmt::ParseIMFFixdate(rebuilt);
    if (!t) return std::nullopt;
  }
  return std::chrono::floor<std::chrono::seconds>(*t);
}

struct ByteRange {
  std::uint64_t start, length;
};

enum class RangeOutcome { Ignore, Unsatisfiable, Satisfiable };

// Saturates instead of overflowing; false for an empty or non-digit text.
bool parseDigits(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  out = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    out = out > (std::numeric_limits<std::uint64_t>::max() - d) / 10
              ? std::numeric_limits<std::uint64_t>::max()
              : out * 10 + d;
  }
  return true;
}

// A Range header we cannot read is ignored (the whole file is sent); a readable one with no
// range that overlaps the file is unsatisfiable.
RangeOutcome parseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
  const auto eq = header.find('=');
  if (eq == std::string_view::npos ||
      !ascii::EqualFold(ascii::TrimBlanks(header.substr(0, eq)), "bytes"))
    return RangeOutcome::Ignore;
  std::string_view list = header.substr(eq + 1);
  bool any = false;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view spec = ascii::TrimBlanks(list.substr(0, comma));
    if (!spec.empty()) {
      any = true;
      const auto dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeOutcome::Ignore;
      const std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
      if (first.empty()) {
        std::uint64_t n;
        if (!parseDigits(last, n)) return RangeOutcome::Ignore;
        if (n > 0 && size > 0) {
          const std::uint64_t start = n >= size ? 0 : size - n;
          out.push_back({start, size - start});
        }
      } else {
        std::uint64_t a, b = std::numeric_limits<std::uint64_t>::max();
        if (!parseDigits(first, a)) return RangeOutcome::Ignore;
        if (!last.empty() && (!parseDigits(last, b) || b < a)) return RangeOutcome::Ignore;
        if (a < size) out.push_back({a, std::min(b, size - 1) - a + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (!any) return RangeOutcome::Ignore;
  return out.empty() ? RangeOutcome::Unsatisfiable : RangeOutcome::Satisfiable;
}

std::string contentRange(std::uint64_t start, std::uint64_t length, std::uint64_t size) {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

// The file has no entity tag, so only "*" can match one.
bool anyTagMatches(std::string_view list) {
  return ascii::TrimBlanks(list) == "*";
}

enum class Precondition { Proceed, NotModified, Failed };

// The validator checks in the order HTTP gives them: If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since.
Precondition evaluatePreconditions(const http::Request& req, std::optional<Seconds> modified) {
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  if (req.headers.Has("If-Match")) {
    if (!anyTagMatches(req.headers.Get("If-Match"))) return Precondition::Failed;
  } else if (req.headers.Has("If-Unmodified-Since") && modified) {
    const auto since = parseHTTPDate(req.headers.Get("If-Unmodified-Since"));
    if (since && *modified > *since) return Precondition::Failed;
  }
  if (req.headers.Has("If-None-Match")) {
    if (anyTagMatches(req.headers.Get("If-None-Match")))
      return getOrHead ? Precondition::NotModified : Precondition::Failed;
  } else if (getOrHead && req.headers.Has("If-Modified-Since") && modified) {
    const auto since = parseHTTPDate(req.headers.Get("If-Modified-Since"));
    if (since && *modified <= *since) return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

// A Range is honoured only while If-Range, when present, still names this version. Without an
// entity tag of our own, only an exactly equal modification date does.
bool ifRangeHolds(const http::Request& req, std::optional<Seconds> modified) {
  if (!req.headers.Has("If-Range")) return true;
  const std::string_view v = ascii::TrimBlanks(req.headers.Get("If-Range"));
  if (v.starts_with('"') || v.starts_with("W/")) return false;
  const auto date = parseHTTPDate(v);
  return date && modified && *date == *modified;
}

}  // namespace

void notFound(http::Response& res) { http::PlainError(res, 404, "404 page not found"); }

void serveFile(const http::Request& req, http::Response& res, const std::string& dir,
               const std::string& rel) {
  // Non-blocking so that opening a FIFO cannot hang the request; only regular files are served.
  // The answer is sent from this very descriptor, so the check of where the name led holds.
  const auto fd = std::make_shared<const http::OpenedFile>(openBeneath(dir, rel));
  struct stat st {};
  if (fd->fd() < 0 || ::fstat(fd->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound(res);
  const std::string path = (std::filesystem::path(dir) / rel).string();

  // The directory's own page is never served under its file name.
  if (req.path.ends_with("/index.html")) {
    std::string location = "./";
    if (!req.raw_query.empty()) location += "?" + req.raw_query;
    res.headers.Set("Location", std::move(location));
    res.status = 301;
    return;
  }

  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::optional<Seconds> modified;
  if (st.st_mtim.tv_sec > 0) {
    modified = Seconds(std::chrono::seconds(st.st_mtim.tv_sec));
    res.headers.Set("Last-Modified", timefmt::IMFFixdate(std::chrono::time_point_cast<
                                                         std::chrono::microseconds>(*modified)));
  }

  switch (evaluatePreconditions(req, modified)) {
    case Precondition::NotModified:
      res.headers.Del("Content-Type");
      res.headers.Del("Content-Length");
      res.status = 304;
      return;
    case Precondition::Failed:
      res.status = 412;
      return;
    case Precondition::Proceed:
      break;
  }

  std::string type(typeByExtension(path));
  if (type.empty()) {
    std::string head;
    if (!readAt(fd->fd(), 0, std::min<std::uint64_t>(size, kSniffLen), head)) return notFound(res);
    type = sniffContentType(head);
  }
  res.headers.Set("Accept-Ranges", "bytes");

  std::vector<ByteRange> ranges;
  RangeOutcome outcome = RangeOutcome::Ignore;
  if (req.method == "GET" && req.headers.Has("Range") && ifRangeHolds(req, modified))
    outcome = parseRange(req.headers.Get("Range"), size, ranges);
  if (outcome == RangeOutcome::Unsatisfiable) {
    res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
    return http::PlainError(res, 416, "invalid range: failed to overlap");
  }
  if (outcome == RangeOutcome::Satisfiable) {
    std::uint64_t total = 0;
    for (const auto& r : ranges) total += r.length;
    // Ranges that add up to more than the file ask for amplification, not for parts of it.
    if (total > size || (ranges.size() > 1 && total > kMaxMultipartBytes))
      outcome = RangeOutcome::Ignore;
  }

  if (outcome == RangeOutcome::Satisfiable && ranges.size() == 1) {
    const auto& r = ranges.front();
    res.status = 206;
    res.headers.Set("Content-Type", type);
    res.headers.Set("Content-Range", contentRange(r.start, r.length, size));
    res.file = http::FileBody{path, r.start, r.length, fd};
    return;
  }
  if (outcome == RangeOutcome::Satisfiable) {
    auto random = crypto::RandomBytes(15);
    if (random) {
      const std::string boundary = encoding::HexEncode(*random);
      std::string body;
      bool ok = true;
      for (const auto& r : ranges) {
        body += "--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: " +
                contentRange(r.start, r.length, size) + "\r\n\r\n";
        if (!(ok = readAt(fd->fd(), r.start, r.length, body))) break;
        body += "\r\n";
      }
      if (ok) {
        body += "--" + boundary + "--\r\n";
        res.status = 206;
        res.headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
        res.body = std::move(body);
        return;
      }
    }
    // The whole file is always an acceptable answer to a Range request.
  }

  res.status = 200;
  res.headers.Set("Content-Type", type);
  res.file = http::FileBody{path, 0, size, fd};
}

}  // namespace kivaro::site
