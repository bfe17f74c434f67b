/*
 * Sends HTTP/1.1 requests over a blocking TCP socket and parses the answers by hand. Received
 * bytes all enter through fill, which appends them to in_; the line, body and raw readers consume
 * from that buffer, so whatever arrives past one answer waits there for the next read. Once fill
 * has seen the stream end, eof_ stays set and later fills return 0 at once. The free functions at
 * the end dial a new connection for each request.
 */
#include "testhttp/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/ascii.hpp"

namespace kivaro::testhttp {
namespace {

using std::chrono::milliseconds;

// Names match in any letter case, so a caller's "host" also keeps Encode from adding a second Host
// line.
bool hasField(const Fields& fields, std::string_view name) {
  return std::ranges::any_of(fields, [&](const auto& f) { return ascii::EqualFold(f.first, name); });
}

std::string errnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii::EqualFold(k, name)) return v;
  // An absent header and one with an empty value look the same here; Has tells them apart.
  return {};
}

bool Response::Has(std::string_view name) const { return hasField(headers, name); }

std::vector<std::string> Response::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (ascii::EqualFold(k, name)) out.push_back(v);
  return out;
}

// From "sid=a=b; Path=/" the cut at ';' leaves "sid=a=b", and the split at the first '=' gives
// "a=b", so a value may itself contain '='. The cookie name must match in letter case, and the
// first matching line wins.
std::string Response::SetCookie(std::string_view name) const {
  for (const auto& line : Values("Set-Cookie")) {
    std::string_view first = std::string_view(line).substr(0, line.find(';'));
    auto eq = first.find('=');
    if (eq != std::string_view::npos && ascii::TrimBlanks(first.substr(0, eq)) == name)
      return std::string(ascii::TrimBlanks(first.substr(eq + 1)));
  }
  return {};
}

Result<Conn> Conn::Dial(unsigned short port, const std::string& host) {
  // Only an IPv6 literal contains a colon. inet_pton resolves no names, so "localhost" is answered
  // with "bad address".
  const bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errnoText("socket"));
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1) {
      ::close(fd);
      return Fail("dial: bad address " + host);
    }
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
      ::close(fd);
      return Fail("dial: bad address " + host);
    }
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    // The text is built before close, which may overwrite errno.
    auto err = errnoText("dial");
    ::close(fd);
    return Fail(err);
  }
  // Turns off Nagle's algorithm, so small pieces sent one after another are not held back waiting
  // for an acknowledgement.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Conn(fd, port, host);
}

// The source is left with fd_ at -1, so its destructor closes nothing and the socket keeps a
// single owner.
Conn::Conn(Conn&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), port_(o.port_), host_(std::move(o.host_)),
      in_(std::move(o.in_)), eof_(o.eof_), read_timeout_(o.read_timeout_) {}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    // Releases the socket held so far, which would otherwise leak when fd_ is overwritten. The
    // self-check above keeps a self-move from closing its own socket.
    Close();
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
    host_ = std::move(o.host_);
    in_ = std::move(o.in_);
    eof_ = o.eof_;
    read_timeout_ = o.read_timeout_;
  }
  return *this;
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close harmless: the system may already have given the old number to another
  // file.
  fd_ = -1;
}

unsigned short Conn::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Also fails on a closed connection, where fd_ is -1, so the answer is then 0.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

std::string Conn::Encode(const Request& req) const {
  std::string out = req.method + " " + req.target + " HTTP/1.1\r\n";
  if (!hasField(req.headers, "Host")) {
    // An IPv6 host needs brackets to set it apart from the port: "::1" with port 8080 gives
    // "[::1]:8080".
    const bool v6 = host_.find(':') != std::string::npos;
    out += "Host: " + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + "\r\n";
  }
  for (const auto& [k, v] : req.headers) out += k + ": " + v + "\r\n";
  // An empty POST therefore carries "Content-Length: 0", while an empty GET carries no length. The
  // body goes out as given, so a caller who sets "Transfer-Encoding: chunked" must supply the
  // chunk framing in it.
  const bool wantsLength = !req.body.empty() || req.method == "POST" || req.method == "PUT" ||
                           req.method == "PATCH";
  if (wantsLength && !hasField(req.headers, "Content-Length") &&
      !hasField(req.headers, "Transfer-Encoding"))
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  out += "\r\n";
  out += req.body;
  return out;
}

Result<Response> Conn::Do(const Request& req) {
  auto sent = Send(Encode(req));
  auto res = ReadResponse(req.method == "HEAD");
  // The send error is reported only when no answer could be read either; it came first and
  // explains the failed read.
  if (!res && !sent) return std::unexpected(sent.error());
  return res;
}

Status Conn::Send(std::string_view bytes) {
  if (fd_ < 0) return Fail("send: connection closed");
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a closed peer gives an EPIPE error instead of a SIGPIPE that would end the
    // test binary. A call may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoText("send"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Does at most one successful recv, of up to 16384 bytes, so callers loop until they have enough.
// A closed connection counts as end of stream, and a poll interrupted by a signal starts over with
// the full wait.
long Conn::fill(milliseconds wait) {
  if (fd_ < 0 || eof_) return 0;
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, static_cast<int>(wait.count()));
  while (rc < 0 && errno == EINTR);
  if (rc <= 0) return -1;
  char buf[16384];
  ssize_t n;
  do n = ::recv(fd_, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    // A reset counts as the peer going away.
    eof_ = true;
    return 0;
  }
  if (n == 0) {
    eof_ = true;
    return 0;
  }
  in_.append(buf, static_cast<std::size_t>(n));
  return n;
}

// Returns the line without its "\r\n" and leaves the rest in in_. The timeout bounds each wait for
// more bytes, not the whole line.
Result<std::string> Conn::readLine() {
  for (;;) {
    auto pos = in_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = in_.substr(0, pos);
      in_.erase(0, pos + 2);
      return line;
    }
    long n = fill(read_timeout_);
    if (n == 0) return Fail("read: connection closed");
    if (n < 0) return Fail("read: timed out");
  }
}

// A body cut short is an error, and the bytes that did arrive stay in in_.
Result<std::string> Conn::readExact(std::size_t want) {
  while (in_.size() < want) {
    long n = fill(read_timeout_);
    if (n == 0) return Fail("read: connection closed in body");
    if (n < 0) return Fail("read: timed out in body");
  }
  std::string out = in_.substr(0, want);
  in_.erase(0, want);
  return out;
}

// One round of the loop reads one status line with its headers, and another follows only after an
// interim answer. The body's end is then found by the first rule that applies: no body at all,
// chunked, Content-Length, or the close of the connection.
Result<Response> Conn::ReadResponse(bool head) {
  for (;;) {
    Response res;
    auto line = readLine();
    if (!line) return Wrap(line.error(), "status line");
    std::string_view s = *line;
    auto sp1 = s.find(' ');
    // In "HTTP/1.1 200 OK" the space is at 8, so the code is at 9 to 11 and the reason starts at
    // 12. The size check keeps substr(sp1 + 4) in range and still admits "HTTP/1.1 200" with an
    // empty reason.
    if (sp1 == std::string_view::npos || s.size() < sp1 + 4) return Fail("bad status line: " + *line);
    res.version = std::string(s.substr(0, sp1));
    auto code = s.substr(sp1 + 1, 3);
    if (std::from_chars(code.data(), code.data() + 3, res.status).ec != std::errc{})
      return Fail("bad status line: " + *line);
    res.reason = std::string(ascii::TrimBlanks(s.substr(sp1 + 4)));
    for (;;) {
      auto h = readLine();
      if (!h) return Wrap(h.error(), "header");
      if (h->empty()) break;
      auto colon = h->find(':');
      if (colon == std::string::npos) return Fail("bad header line: " + *h);
      res.headers.emplace_back(h->substr(0, colon),
                               std::string(ascii::TrimBlanks(std::string_view(*h).substr(colon + 1))));
    }
    // 101 is final, so it is returned below, and bytes after its headers stay in in_ for raw
    // reads.
    if (res.status >= 100 && res.status < 200 && res.status != 101) continue;
    // These answers may still carry a Content-Length; waiting for that many bytes would run into
    // the timeout.
    if (head || res.status == 204 || res.status == 304 || res.status < 200) return res;

    if (ascii::EqualFold(res.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        auto sizeLine = readLine();
        if (!sizeLine) return Wrap(sizeLine.error(), "chunk size");
        std::size_t n = 0;
        // Drops a chunk extension: "1a;x=y" leaves "1a", which is 26 bytes.
        auto hex = std::string_view(*sizeLine).substr(0, sizeLine->find(';'));
        if (std::from_chars(hex.data(), hex.data() + hex.size(), n, 16).ec != std::errc{})
          return Fail("bad chunk size: " + *sizeLine);
        if (n == 0) {
          // Trailers are read and dropped, so the next answer on this connection starts at its
          // status line.
          for (;;) {  // trailers
            auto t = readLine();
            if (!t) return Wrap(t.error(), "trailer");
            if (t->empty()) break;
          }
          break;
        }
        // The two extra bytes are the "\r\n" after the data: for a size of 5, 7 are read and 5
        // appended.
        auto chunk = readExact(n + 2);
        if (!chunk) return std::unexpected(chunk.error());
        res.body.append(*chunk, 0, n);
      }
    } else if (res.Has("Content-Length")) {
      std::size_t n = 0;
      auto v = res.Header("Content-Length");
      if (std::from_chars(v.data(), v.data() + v.size(), n).ec != std::errc{})
        return Fail("bad Content-Length: " + v);
      auto body = readExact(n);
      if (!body) return std::unexpected(body.error());
      res.body = std::move(*body);
    } else {
      // Delimited by the close.
      for (;;) {
        long n = fill(read_timeout_);
        if (n == 0) break;
        if (n < 0) return Fail("read: timed out in body");
      }
      // By now in_ holds the whole body, including what came in along with the headers.
      res.body = std::move(in_);
      in_.clear();
    }
    return res;
  }
}

// The quiet period starts again after each arrival, so a steady trickle keeps this reading. Bytes
// left over from earlier reads come first in the result.
std::string Conn::ReadRaw(milliseconds quiet) {
  while (fill(quiet) > 0) {
  }
  return std::exchange(in_, {});
}

bool Conn::WaitClosed(milliseconds wait) {
  // A fixed deadline, because fill also returns when data arrives: with a wait of 500 ms and data
  // after 200, the next round waits only 300.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (eof_ || fd_ < 0) return true;
    auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    long n = fill(left);
    if (n == 0) return true;
    // The remaining time is rounded down to whole milliseconds, so fill can time out just before
    // the deadline; the loop then checks once more.
    if (n < 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

Result<Response> Do(unsigned short port, const Request& req) {
  auto c = Conn::Dial(port);
  if (!c) return std::unexpected(c.error());
  return c->Do(req);
}

Result<Response> Get(unsigned short port, std::string target, Fields headers) {
  return Do(port, Request{"GET", std::move(target), std::move(headers), {}});
}

}  // namespace kivaro::testhttp
