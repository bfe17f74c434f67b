#pragma once
// A small HTTP/1.1 client for tests: speaks to a server on the loopback address over plain
// sockets, one request at a time, on a fresh or a kept-alive connection. Raw mode sends any
// bytes at all and reads whatever comes back, so tests can probe malformed input and closes.
// Every read is bounded by a timeout, so a misbehaving server fails a test instead of hanging it.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kivaro::testhttp {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string target = "/";
  // Sent in this order. "Host" is added unless given; "Content-Length" is added when there is a
  // body (or the method is POST, PUT or PATCH) unless "Content-Length" or "Transfer-Encoding"
  // is given.
  Fields headers;
  std::string body;
};

struct Response {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  Fields headers;  // as received, repeated names kept (several "Set-Cookie")
  std::string body;

  // First value of the header (any letter case), or empty.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Value of the cookie `name` from the "Set-Cookie" headers ("sid=...; Path=/" gives "...").
  std::string SetCookie(std::string_view name) const;
};

class Conn {
 public:
  // Connects to host:port (IPv4 or IPv6 literal).
  [[nodiscard]] static Result<Conn> Dial(unsigned short port,
                                         const std::string& host = "127.0.0.1");

  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Sends the request and reads its answer (interim 1xx answers are skipped). When sending
  // fails because the server closed early, the answer it sent before closing is still read.
  [[nodiscard]] Result<Response> Do(const Request& req);
  // The wire form Do sends for `req` on this connection.
  std::string Encode(const Request& req) const;

  // Raw mode.
  [[nodiscard]] Status Send(std::string_view bytes);
  // Reads one answer; `head` when it answers a HEAD request (no body follows).
  [[nodiscard]] Result<Response> ReadResponse(bool head = false);
  // Everything that arrives until the peer closes or nothing new came for `quiet`.
  std::string ReadRaw(std::chrono::milliseconds quiet = std::chrono::milliseconds(500));
  // True when the peer closes (end of stream or reset) within `wait`. Bytes that arrive
  // meanwhile are kept for later reads.
  bool WaitClosed(std::chrono::milliseconds wait);

  // Bound on every wait for data (default 30 s).
  void SetReadTimeout(std::chrono::milliseconds t) { read_timeout_ = t; }
  // Closes the socket now (Do and reads then fail).
  void Close();
  int fd() const { return fd_; }
  unsigned short port() const { return port_; }
  // Local port of this connection.
  unsigned short LocalPort() const;

 private:
  Conn(int fd, unsigned short port, std::string host) : fd_(fd), port_(port), host_(std::move(host)) {}
  // Appends what arrives within `wait` to in_; 0 on end of stream, -1 on timeout or error.
  long fill(std::chrono::milliseconds wait);
  [[nodiscard]] Result<std::string> readLine();
  [[nodiscard]] Result<std::string> readExact(std::size_t n);

  int fd_ = -1;
  unsigned short port_ = 0;
  std::string host_;
  std::string in_;  // received, not yet consumed
  bool eof_ = false;
  std::chrono::milliseconds read_timeout_{30000};
};

// One request on a fresh connection, closed afterwards.
[[nodiscard]] Result<Response> Do(unsigned short port, const Request& req);
[[nodiscard]] Result<Response> Get(unsigned short port, std::string target, Fields headers = {});

}  // namespace kivaro::testhttp
