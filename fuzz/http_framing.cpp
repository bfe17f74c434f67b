// Request framing through the server's connection state machine: the input is sent as it is
// on one loopback connection to a real server (then the client's end), and what the handler saw
// is held against what came back. Requests to "/q..." are answered on the event loop, the others
// on a worker, so both hand-offs are driven.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check.hpp"
#include "http/server.hpp"

namespace http = kivaro::http;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kMaxBody = 64;

struct Seen {
  std::string method;
  std::vector<std::string> lengths;  // every Content-Length field
  bool chunked = false;
  bool overflowed = false;
  std::string body;
};

struct Fixture {
  std::mutex mu;
  std::vector<Seen> seen;  // guarded by mu
  http::Server server;
  unsigned short port = 0;
  std::thread serving;

  Fixture()
      : server([this](http::Request& req, http::Response& res) { handle(req, res); }, options()) {
    FUZZ_CHECK(server.Listen("127.0.0.1:0").has_value());
    port = server.Port();
    serving = std::thread([this] { (void)server.Serve(); });
  }

  static http::ServerOptions options() {
    http::ServerOptions o;
    o.header_timeout = std::chrono::milliseconds(3000);
    o.body_timeout = std::chrono::milliseconds(3000);
    o.max_header_bytes = 1024;
    o.max_body_bytes = kMaxBody;
    o.max_header_fields = 16;
    o.io_threads = 1;
    o.worker_threads = 2;
    o.quick = [](const http::Request& req) { return req.path.starts_with("/q"); };
    return o;
  }

  void handle(http::Request& req, http::Response& res) {
    Seen s;
    s.method = req.method;
    for (const auto v : req.headers.Values("Content-Length")) s.lengths.emplace_back(v);
    s.chunked = req.headers.Has("Transfer-Encoding");
    const auto body = req.Body();
    s.overflowed = !body;
    if (body) s.body = std::string(*body);
    std::lock_guard lk(mu);
    res.headers.Set("X-Seq", std::to_string(seen.size()));
    res.Write("seen:" + s.body);
    seen.push_back(std::move(s));
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // lives as long as the process: the server never stops
  return *f;
}

std::string exchange(unsigned short port, std::string_view out) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timer signal interrupts system calls: an interrupted connect goes on by itself.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (err == EINTR) {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(err));
      FUZZ_CHECK(false);
    }
  }
  std::size_t sent = 0;
  while (sent < out.size()) {
    const auto n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close before reading it all
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string in;
  char buf[4096];
  while (true) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      std::fprintf(stderr, "the server kept a connection open after the client's end\n");
      FUZZ_CHECK(false);
    }
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  // A reset rather than a wait: the server's side of the connection need not linger.
  linger l{.l_onoff = 1, .l_linger = 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& f = fixture();
  {
    std::lock_guard lk(f.mu);
    f.seen.clear();
  }
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  const std::string in = exchange(f.port, out);
  std::vector<Seen> seen;
  {
    std::lock_guard lk(f.mu);
    seen = std::move(f.seen);
  }

  // What the handler saw of each body: never more than its declared length, never past the
  // limit, and only bytes the client sent.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& s = seen[i];
    if (s.overflowed) {
      // The rest of an oversized body is never read as another request.
      FUZZ_CHECK(i + 1 == seen.size());
      continue;
    }
    FUZZ_CHECK(s.body.size() <= kMaxBody);
    // Every length field is digits naming the very size of the body (repeated ones agree).
    for (const auto& n : s.lengths) {
      if (s.chunked) break;
      std::uint64_t declared = 0;
      const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), declared);
      FUZZ_CHECK(!n.empty() && ec == std::errc() && end == n.data() + n.size());
      FUZZ_CHECK(declared == s.body.size());
    }
    if (!s.chunked && s.lengths.empty()) FUZZ_CHECK(s.body.empty());
    if (!s.chunked) FUZZ_CHECK(out.find(s.body) != std::string_view::npos);
  }

  // Each request got its own answer, in order, framed so that a client reads exactly it; an
  // answer of the server's own (a malformed request) ends the connection.
  std::string_view rest = in;
  std::size_t answered = 0;
  while (!rest.empty()) {
    bhttp::response_parser<bhttp::string_body> p;
    p.eager(true);
    p.body_limit(1 << 20);
    if (answered < seen.size() && seen[answered].method == "HEAD") p.skip(true);
    boost::beast::error_code ec;
    const auto used = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec == bhttp::error::need_more && p.is_header_done() && !p.get().has_content_length() &&
        !p.get().chunked()) {
      p.put_eof(ec);  // a body that ends with the connection
    }
    if (ec || !p.is_done()) {
      std::fprintf(stderr, "answer %zu does not parse: %s\n", answered, ec.message().c_str());
      FUZZ_CHECK(false);
    }
    rest.remove_prefix(used);
    const auto& res = p.get();
    // "100 Continue" is the go-ahead for a body, not an answer.
    if (res.result_int() == 100) continue;
    const auto seq = res["X-Seq"];
    if (seq.empty()) {
      FUZZ_CHECK(res.result_int() == 400 || res.result_int() == 431);
      FUZZ_CHECK(rest.empty());
      break;
    }
    FUZZ_CHECK(answered < seen.size() && seq == std::to_string(answered));
    const auto& s = seen[answered];
    if (s.method != "HEAD") FUZZ_CHECK(res.body() == "seen:" + s.body);
    ++answered;
    if (!res.keep_alive()) FUZZ_CHECK(rest.empty() && answered == seen.size());
  }
  FUZZ_CHECK(answered == seen.size());
  return 0;
}
