#include "http/server.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "testhttp/client.hpp"

namespace kivaro::http {
namespace {

using namespace std::chrono_literals;
using testhttp::Conn;

// A real server on 127.0.0.1 with any free port, serving on a thread of its own.
class Running {
 public:
  explicit Running(Handler h, ServerOptions opts = {}) : srv_(std::move(h), std::move(opts)) {
    auto listened = srv_.Listen("127.0.0.1:0");
    EXPECT_TRUE(listened) << listened.error().message();
    thread_ = std::thread([this] { served_ = srv_.Serve(); });
  }
  ~Running() {
    (void)srv_.Shutdown(2s);
    thread_.join();
  }
  Server& server() { return srv_; }
  unsigned short port() const { return srv_.Port(); }
  Conn dial() {
    auto c = Conn::Dial(port());
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }
  void joinServe() { thread_.join(); thread_ = std::thread([] {}); }
  const Status& served() const { return served_; }

 private:
  Server srv_;
  Status served_;
  std::thread thread_;
};

// A gate a handler waits at until the test opens it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::promise<void> reached;
};

Handler echo() {
  return [](Request& req, Response& res) {
    res.headers.Set("Content-Type", "text/plain");
    res.Write(req.method + " " + req.path);
  };
}

// A worker marks a connection idle just after sending its answer, so a client may read the
// answer a moment before the server counts the connection as one that can make room.
void letSettle() { std::this_thread::sleep_for(100ms); }

// Bounded wait until the server holds `n` connections.
bool waitForOpen(Server& srv, std::size_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (srv.OpenConnections() == n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return srv.OpenConnections() == n;
}

TEST(Server, HandsHandlersTheRequestAsSent) {
  std::mutex mu;
  Request seen;
  Running s([&](Request& req, Response& res) {
    std::lock_guard lk(mu);
    seen.method = req.method;
    seen.target = req.target;
    seen.path = req.path;
    seen.raw_query = req.raw_query;
    seen.remote_addr = req.remote_addr;
    seen.headers = req.headers;
    auto body = req.Body();
    seen.SetBody(body ? std::string(*body) : "<error>", false);
    res.Write("ok");
  });
  auto c = s.dial();
  ASSERT_TRUE(c.Send("post /a%20b/c%2Fd?x=1&y=%zz HTTP/1.1\r\nHost: h\r\nX-Multi: 1\r\nCookie: a=1; b=2\r\n"
                     "x-multi: 2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.method, "post");  // letter case kept, not folded to a known verb
  EXPECT_EQ(seen.target, "/a%20b/c%2Fd?x=1&y=%zz");
  EXPECT_EQ(seen.path, "/a b/c/d");
  EXPECT_EQ(seen.raw_query, "x=1&y=%zz");
  EXPECT_EQ(seen.remote_addr, "127.0.0.1:" + std::to_string(c.LocalPort()));
  EXPECT_EQ(seen.headers.Values("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(*seen.Body(), "abcde");
}

TEST(Server, FramesAnswersAndKeepsConnectionsAlive) {
  Running s([](Request& req, Response& res) {
    res.headers.Add("Set-Cookie", "a=1");
    res.headers.Add("Set-Cookie", "b=2");
    res.headers.Set("Content-Length", "999");          // computed by the server instead
    res.headers.Set("X-Evil", "x\r\nInjected: yes");   // must not split the header
    if (req.path == "/empty") res.status = 204;
    else res.Write("hello");
  });
  auto c = s.dial();
  auto first = c.Do({"GET", "/", {}, {}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->body, "hello");
  EXPECT_EQ(first->Header("Content-Length"), "5");
  EXPECT_FALSE(first->Header("Date").empty());
  EXPECT_EQ(first->Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(first->Has("Injected"));
  EXPECT_EQ(first->Header("Connection"), "");

  // HEAD: the length GET would have, and no body; the next answer on the same connection
  // parses, so nothing stray was sent.
  auto head = c.Do({"HEAD", "/", {}, {}});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->Header("Content-Length"), "5");
  auto empty = c.Do({"GET", "/empty", {}, {}});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->status, 204);
  EXPECT_FALSE(empty->Has("Content-Length"));
  auto last = c.Do({"GET", "/", {}, {}});
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->body, "hello");
  EXPECT_FALSE(c.WaitClosed(100ms));
}

// Quick requests are answered on the loop, the rest on workers; mixed on one connection, with
// bodies and in one burst, the answers keep their order.
TEST(Server, AnswersPipelinedRequestsInOrder) {
  for (const auto* mode : {"worker", "loop", "mixed"}) {
    SCOPED_TRACE(mode);
    ServerOptions opts;
    if (std::string_view(mode) == "loop") opts.quick = [](const Request&) { return true; };
    if (std::string_view(mode) == "mixed") opts.quick = [](const Request& r) { return r.path != "/2"; };
    Running s(echo(), opts);
    auto c = s.dial();
    ASSERT_TRUE(c.Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                       "HEAD /3 HTTP/1.1\r\nHost: h\r\n\r\nGET /4 HTTP/1.1\r\nHost: h\r\n\r\n"));
    for (std::string want : {"GET /1", "POST /2", "", "GET /4"}) {
      auto res = c.ReadResponse(want.empty());
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, want);
    }
  }
}

// With every worker held by a waiting handler, quick requests are still answered: they never
// queue for a worker.
TEST(Server, QuickRequestsDoNotQueueBehindWorkers) {
  Gate gate;
  ServerOptions opts;
  opts.worker_threads = 1;
  opts.quick = [](const Request& r) { return r.path == "/quick"; };
  Running s(
      [&](Request& req, Response& res) {
        if (req.path == "/slow") {
          gate.reached.set_value();
          gate.opened.wait();
        }
        res.Write(req.path);
      },
      opts);
  auto slowDone = std::async(std::launch::async, [&] { return testhttp::Get(s.port(), "/slow"); });
  gate.reached.get_future().wait();
  auto c = s.dial();
  for (int i = 0; i < 3; ++i) {
    auto quick = c.Do({"GET", "/quick", {}, {}});
    ASSERT_TRUE(quick) << quick.error().message();
    EXPECT_EQ(quick->body, "/quick");
  }
  gate.open.set_value();
  auto slow = slowDone.get();
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(slow->body, "/slow");
}

TEST(Server, ClosesWhenEitherSideAsks) {
  Running s([](Request& req, Response& res) {
    res.close = req.path == "/bye";
    if (req.path == "/header") res.headers.Set("Connection", "Close");
    res.Write("x");
  });
  struct Case {
    std::string name, raw;
    bool closes;
  };
  const Case cases[] = {
      {"client asks to close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true},
      {"handler asks to close", "GET /bye HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"handler sets the header", "GET /header HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"HTTP/1.0 closes by default", "GET / HTTP/1.0\r\n\r\n", true},
      {"HTTP/1.0 asking to stay", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      {"HTTP/1.1 stays", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = s.dial();
    ASSERT_TRUE(c.Send(tc.raw));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "x");
    EXPECT_EQ(res->Header("Connection") == "close", tc.closes);
    EXPECT_EQ(c.WaitClosed(tc.closes ? 5s : 200ms), tc.closes);
  }
}

TEST(Server, RejectsBrokenHeadsWithoutCallingTheHandler) {
  std::atomic<int> calls = 0;
  Running s([&](Request&, Response& res) {
    ++calls;
    res.Write("x");
  });
  std::string manyFields = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 100; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string name, raw;
    int status;
  };
  const Case cases[] = {
      {"header over 16 KiB", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n", 431},
      {"101 fields", manyFields + "\r\n", 431},
      {"request line garbage", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"Content-Length not a number", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n", 400},
      {"Content-Length negative", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
      {"two different lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
      {"chunk size not hex", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400},
      {"chunk longer than said", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = s.dial();
    (void)c.Send(tc.raw);
    auto res = c.ReadResponse();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(5s));
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(Server, EndlessHeaderIsCutNotBuffered) {
  Running s(echo());
  auto c = s.dial();
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nX-Endless: "));
  // Far beyond any limit; the server answers and closes long before all of it is sent.
  const std::string piece(64 * 1024, 'a');
  for (int i = 0; i < 64; ++i)
    if (!c.Send(piece)) break;
  auto res = c.ReadResponse();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 431);
  EXPECT_TRUE(c.WaitClosed(5s));
}

TEST(Server, BodyOverTheLimitReachesTheHandlerAsAnErrorAndClosesTheConnection) {
  struct Seen {
    bool tooLarge = false;
    std::size_t size = 0;
  };
  std::mutex mu;
  Seen seen;
  Running s([&](Request& req, Response& res) {
    // A wrapper may lower the limit; the server's own cap is 1 MiB.
    if (auto lim = req.Query("limit")) req.SetBodyLimit(std::stoul(*lim));
    auto body = req.Body();
    std::lock_guard lk(mu);
    seen.tooLarge = !body && body.error().is(ErrBodyTooLarge);
    seen.size = body ? body->size() : 0;
    res.Write(seen.tooLarge ? "too large" : "fine");
  });
  const std::size_t mib = 1024 * 1024;
  std::string chunked1MiBPlus1;
  for (std::size_t left = mib + 1; left > 0;) {
    const std::size_t n = std::min<std::size_t>(left, 64 * 1024);
    char sz[32];
    std::snprintf(sz, sizeof sz, "%zx\r\n", n);
    chunked1MiBPlus1 += sz + std::string(n, 'c') + "\r\n";
    left -= n;
  }
  chunked1MiBPlus1 += "0\r\n\r\n";
  struct Case {
    std::string name;
    testhttp::Request req;
    bool tooLarge, closes;
  };
  const Case cases[] = {
      {"exactly 1 MiB", {"POST", "/", {}, std::string(mib, 'b')}, false, false},
      {"1 MiB + 1", {"POST", "/", {}, std::string(mib + 1, 'b')}, true, true},
      {"1 MiB + 1 chunked", {"POST", "/", {{"Transfer-Encoding", "chunked"}}, chunked1MiBPlus1}, true, true},
      {"lower limit of a wrapper", {"POST", "/?limit=10", {}, std::string(11, 'b')}, true, true},
      {"within the lower limit", {"POST", "/?limit=10", {}, std::string(10, 'b')}, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = s.dial();
    auto res = c.Do(tc.req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, tc.tooLarge ? "too large" : "fine");
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(seen.tooLarge, tc.tooLarge);
    }
    EXPECT_EQ(res->Header("Connection") == "close", tc.closes);
    EXPECT_EQ(c.WaitClosed(tc.closes ? 5s : 200ms), tc.closes);
  }
}

TEST(Server, ContinuesAnExpectingClientBeforeItsBody) {
  Running s([](Request& req, Response& res) { res.Write(std::string(*req.Body())); });
  auto c = s.dial();
  ASSERT_TRUE(c.Send("PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  std::string interim = c.ReadRaw(1s);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("data"));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "data");
}

TEST(Server, HeaderTimeoutCutsOnlySlowHeaders) {
  // All clocks run side by side so the whole test takes one timeout, not four.
  Running s(echo());

  auto silent = s.dial();  // never sends anything
  auto trickle = s.dial(); // starts a header and never finishes it
  ASSERT_TRUE(trickle.Send("GET / HTTP/1.1\r\nHost: h\r\n"));
  auto idle = s.dial();    // one request, then quiet far longer than the timeout
  ASSERT_TRUE(idle.Do({"GET", "/first", {}, {}}));
  auto lateTrickle = s.dial();  // a first request, then a second header that stalls
  ASSERT_TRUE(lateTrickle.Do({"GET", "/first", {}, {}}));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(lateTrickle.Send("GET /second HTTP/1.1\r\n"));

  // Meanwhile others are served as usual.
  auto other = testhttp::Get(s.port(), "/other");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->body, "GET /other");

  EXPECT_TRUE(silent.WaitClosed(4s));
  EXPECT_TRUE(trickle.WaitClosed(4s));
  // Its own clock started with its first byte, 3 s after the connection's last answer.
  EXPECT_FALSE(lateTrickle.WaitClosed(1s));
  EXPECT_TRUE(lateTrickle.WaitClosed(6s));

  // Idle since its first answer, well past the timeout: still usable.
  EXPECT_FALSE(idle.WaitClosed(0ms));
  auto second = idle.Do({"GET", "/second", {}, {}});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->body, "GET /second");
}

TEST(Server, SlowHandlerDoesNotHoldUpOthers) {
  Gate gate;
  Running s([&](Request& req, Response& res) {
    if (req.path == "/slow") {
      gate.reached.set_value();
      gate.opened.wait();
    }
    res.Write(req.path);
  });
  auto slowDone = std::async(std::launch::async, [&] { return testhttp::Get(s.port(), "/slow"); });
  gate.reached.get_future().wait();
  // Accepting, reading and answering go on while the slow one holds a worker.
  for (int i = 0; i < 3; ++i) {
    auto fast = testhttp::Get(s.port(), "/fast");
    ASSERT_TRUE(fast) << fast.error().message();
    EXPECT_EQ(fast->body, "/fast");
  }
  gate.open.set_value();
  auto slow = slowDone.get();
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(slow->body, "/slow");
}

// The watch for a hang-up reads what arrives while a handler runs: those bytes must survive as
// the start of the next request, whether it came whole or in part.
TEST(Server, KeepsTheNextRequestThatArrivesWhileAHandlerRuns) {
  struct Case {
    std::string name, during, after;
  };
  const Case cases[] = {
      {"whole", "GET /next HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"in part", "GET /next HT", "TP/1.1\r\nHost: h\r\n\r\n"},
      {"with a body", "POST /next HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\na", "bc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Gate gate;
    Running s([&](Request& req, Response& res) {
      if (req.path == "/slow") {
        gate.reached.set_value();
        gate.opened.wait();
      }
      auto body = req.Body();
      res.Write(req.method + " " + req.path + (body ? " " + std::string(*body) : ""));
    });
    auto c = s.dial();
    c.SetReadTimeout(5s);
    ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
    gate.reached.get_future().wait();
    ASSERT_TRUE(c.Send(tc.during));
    std::this_thread::sleep_for(50ms);  // lets the server read it while the handler still runs
    gate.open.set_value();
    auto first = c.ReadResponse();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->body, "GET /slow ");
    if (!tc.after.empty()) {
      ASSERT_TRUE(c.Send(tc.after));
    }
    auto next = c.ReadResponse();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->body, tc.during.starts_with("POST") ? "POST /next abc" : "GET /next ");
  }
}

TEST(Server, TellsTheHandlerWhenTheClientHangsUp) {
  Gate gate;
  std::promise<bool> cancelled;
  Running s([&](Request& req, Response&) {
    gate.reached.set_value();
    // Wait (bounded) for the flag rather than for a time.
    for (int i = 0; i < 500 && !req.ctx.Done(); ++i) std::this_thread::sleep_for(10ms);
    cancelled.set_value(req.ctx.Done());
  });
  {
    auto c = s.dial();
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    gate.reached.get_future().wait();
  }
  EXPECT_TRUE(cancelled.get_future().get());
}

TEST(Server, ThrowingHandlerDropsTheRequestAndTheServerStaysUp) {
  for (const bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "on the loop" : "on a worker");
    std::mutex mu;
    std::string reported;
    ServerOptions opts;
    if (quick) opts.quick = [](const Request&) { return true; };
    opts.on_handler_error = [&](std::string_view, std::string_view what) {
      std::lock_guard lk(mu);
      reported = what;
    };
    Running s(
        [](Request& req, Response& res) {
          if (req.path == "/boom") throw std::runtime_error("crypto/rand failed: no entropy");
          res.Write("fine");
        },
        opts);
    auto c = s.dial();
    ASSERT_TRUE(c.Send("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_TRUE(c.WaitClosed(5s));
    EXPECT_EQ(c.ReadRaw(0ms), "");  // no answer at all
    auto after = testhttp::Get(s.port(), "/");
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->body, "fine");
    std::lock_guard lk(mu);
    EXPECT_EQ(reported, "crypto/rand failed: no entropy");
  }
}

// Only a body's arrival is timed: a head that came in time buys its body this long, and a
// connection idle between requests is not cut by it.
TEST(Server, BodyDeadlineCutsSlowBodiesWithoutAnAnswer) {
  ServerOptions opts;
  opts.body_timeout = 1s;
  Running s(echo(), opts);
  auto trickle = s.dial();  // the head, then one byte of the body every 200 ms
  ASSERT_TRUE(trickle.Send("POST /t HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n"));
  auto expecting = s.dial();  // continued at once, then sends nothing
  ASSERT_TRUE(expecting.Send("POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto kept = s.dial();  // a body in time, then idle well past the deadline
  auto first = kept.Do({"POST", "/k", {}, "body"});
  ASSERT_TRUE(first) << first.error().message();

  bool cut = false;
  for (int i = 0; i < 40 && !cut; ++i) {
    cut = !trickle.Send("x") || trickle.WaitClosed(200ms);
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(trickle.ReadRaw(0ms), "");  // no answer at all
  EXPECT_EQ(expecting.ReadRaw(1500ms), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(expecting.WaitClosed(5s));

  EXPECT_FALSE(kept.WaitClosed(0ms));
  auto second = kept.Do({"POST", "/k2", {}, "body"});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->body, "POST /k2");
}

// Past the cap a connection is closed as soon as it is taken, unanswered; those already open
// are served as before, and once one of them ends there is room again. The operator hears of
// it once, not once per connection.
TEST(Server, ConnectionsPastTheCapAreClosedWhileOpenOnesAreServed) {
  std::atomic<int> reported = 0;
  ServerOptions opts;
  opts.max_connections = 2;
  opts.on_connection_limit = [&](std::size_t max) {
    EXPECT_EQ(max, 2u);
    ++reported;
  };
  Running s(echo(), opts);
  auto a = s.dial();
  auto b = s.dial();
  ASSERT_TRUE(waitForOpen(s.server(), 2));
  for (int i = 0; i < 3; ++i) {
    auto extra = s.dial();
    (void)extra.Send("GET /extra HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(extra.WaitClosed(5s));
    EXPECT_EQ(extra.ReadRaw(0ms), "");
  }
  EXPECT_EQ(reported.load(), 1);
  for (auto* c : {&a, &b}) {
    auto res = c->Do({"GET", "/open", {}, {}});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "GET /open");
  }
  a.Close();
  ASSERT_TRUE(waitForOpen(s.server(), 1));
  auto after = s.dial();
  auto res = after.Do({"GET", "/after", {}, {}});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "GET /after");
}

// A kept-alive connection that stays quiet past the idle timeout is closed; one that speaks
// again shortly before it (as a client idle 15 s does under the least timeout the service
// allows, 16 s), as often as it likes, keeps its connection. Answers from the loop leave a connection
// waiting on the loop, answers from a worker leave it with the worker's mark: both are timed.
TEST(Server, IdleTimeoutClosesQuietKeptAliveConnectionsOnly) {
  for (const bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "answered on the loop" : "answered by a worker");
    ServerOptions opts;
    opts.idle_timeout = 600ms;
    if (quick) opts.quick = [](const Request&) { return true; };
    Running s(echo(), opts);
    auto quiet = s.dial();
    ASSERT_TRUE(quiet.Do({"GET", "/once", {}, {}}));
    auto chatty = s.dial();  // idle 5/6 of the timeout at a time, past two timeouts in all
    ASSERT_TRUE(chatty.Do({"GET", "/0", {}, {}}));
    for (int i = 1; i <= 3; ++i) {
      std::this_thread::sleep_for(500ms);
      if (i == 1) {
        EXPECT_FALSE(quiet.WaitClosed(5ms)) << "closed before its timeout";
      }
      auto res = chatty.Do({"GET", "/" + std::to_string(i), {}, {}});
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, "GET /" + std::to_string(i));
    }
    EXPECT_TRUE(quiet.WaitClosed(2s));
    EXPECT_FALSE(chatty.WaitClosed(5ms));
    EXPECT_TRUE(waitForOpen(s.server(), 1));
  }
}

// Clients holding as many quiet kept-alive connections as the cap allows do not lock a new
// client out: near the cap each newcomer costs the connection idle longest, so the oldest
// go first and the count stays within the cap.
TEST(Server, IdleConnectionsMakeRoomNearTheCap) {
  for (const std::size_t cap : {std::size_t{1}, std::size_t{100}}) {
    SCOPED_TRACE("cap " + std::to_string(cap));
    ServerOptions opts;
    opts.max_connections = cap;
    std::atomic<int> refused = 0;
    opts.on_connection_limit = [&](std::size_t) { ++refused; };
    Running s(echo(), opts);
    std::vector<Conn> held;
    for (std::size_t i = 0; i < cap; ++i) {
      held.push_back(s.dial());
      auto res = held.back().Do({"GET", "/held", {}, {}});
      ASSERT_TRUE(res) << i << ": " << res.error().message();
      EXPECT_LE(s.server().OpenConnections(), cap);
    }
    letSettle();
    auto newcomer = s.dial();
    auto res = newcomer.Do({"GET", "/new", {}, {}});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "GET /new");
    EXPECT_EQ(refused.load(), 0);
    EXPECT_TRUE(held.front().WaitClosed(5s)) << "the one idle longest goes first";
    if (cap == 1) continue;
    // The last tenth below the cap is kept free: one connection made way for each newcomer
    // past the first nine tenths, and they were among the oldest (each loop gives up its own
    // oldest; the loop is chosen by a mark that may lag behind a burst of newcomers).
    EXPECT_TRUE(waitForOpen(s.server(), cap - cap / 10));
    letSettle();
    std::size_t closed = 0;
    for (std::size_t i = 0; i < held.size(); ++i)
      if (held[i].WaitClosed(5ms)) {
        ++closed;
        EXPECT_LT(i, cap / 2) << "a young connection made way";
      }
    EXPECT_EQ(closed, cap / 10 + 1);
    auto last = held.back().Do({"GET", "/last", {}, {}});
    ASSERT_TRUE(last) << last.error().message();
  }
}

// Only a connection waiting for its next request makes room: one whose handler is still at
// work, or one still sending its request, is kept.
TEST(Server, MakingRoomSparesConnectionsInTheMiddleOfARequest) {
  Gate gate;
  ServerOptions opts;
  opts.max_connections = 3;
  Running s(
      [&](Request& req, Response& res) {
        if (req.path == "/slow") {
          gate.reached.set_value();
          gate.opened.wait();
        }
        res.Write(req.path);
      },
      opts);
  // Opened on every way out, so that a failing check cannot leave the handler waiting forever.
  std::shared_ptr<void> release(nullptr, [&](void*) { gate.open.set_value(); });
  auto handling = s.dial();
  ASSERT_TRUE(handling.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  gate.reached.get_future().wait();
  auto sending = s.dial();
  ASSERT_TRUE(sending.Send("POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab"));
  std::vector<Conn> idle;
  idle.push_back(s.dial());
  ASSERT_TRUE(idle.back().Do({"GET", "/idle", {}, {}}));

  // Each newcomer takes the place of the one before it, idle by then.
  for (int i = 0; i < 3; ++i) {
    letSettle();
    idle.push_back(s.dial());
    auto res = idle.back().Do({"GET", "/new", {}, {}});
    ASSERT_TRUE(res) << i << ": " << res.error().message();
    EXPECT_EQ(res->body, "/new");
    EXPECT_TRUE(idle[idle.size() - 2].WaitClosed(5s)) << i;
  }
  EXPECT_TRUE(waitForOpen(s.server(), 3));

  release.reset();
  auto slow = handling.ReadResponse();
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(slow->body, "/slow");
  ASSERT_TRUE(sending.Send("cd"));
  auto posted = sending.ReadResponse();
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->body, "/body");
}

// Out of descriptors, accept fails until one is free again: the operator hears of it once,
// and the client waiting in the backlog is served as soon as a descriptor is.
TEST(Server, AcceptWithoutDescriptorsIsReportedOnceAndRecovers) {
  std::mutex mu;
  std::vector<std::string> reports;
  ServerOptions opts;
  opts.on_descriptors_exhausted = [&](std::string_view error) {
    std::lock_guard lk(mu);
    reports.emplace_back(error);
  };
  Running s(echo(), opts);
  auto count = [&] {
    std::lock_guard lk(mu);
    return reports.size();
  };

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // New descriptors take the lowest free number: with the limit just above it, the client's
  // socket takes the last one, and the server cannot accept the connection.
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto c = Conn::Dial(s.port());
  for (int i = 0; i < 400 && count() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(300ms);  // several retries, each failing again
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(c) << c.error().message();

  auto res = c->Do({"GET", "/after", {}, {}});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "GET /after");
  std::lock_guard lk(mu);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::strerror(EMFILE));
}

// A client may go away at any point of an exchange: the server drops the connection, keeps no
// trace of it and goes on serving, whether the answer was on a worker or on the loop.
TEST(Server, ClientsHangingUpAnywhereLeaveNothingBehind) {
  for (const bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "on the loop" : "on a worker");
    ServerOptions opts;
    if (quick) opts.quick = [](const Request&) { return true; };
    Running s(
        [](Request& req, Response& res) {
          if (req.path == "/big") res.Write(std::string(8 << 20, 'b'));  // far beyond a socket buffer
          else res.Write(req.path);
        },
        opts);
    struct Case {
      std::string name, sent;
    };
    const Case cases[] = {
        {"mid-head", "GET / HT"},
        {"mid-body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly some"},
        {"mid-answer", "GET /big HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"mid-pipeline", "GET /big HTTP/1.1\r\nHost: h\r\n\r\nGET /big HTTP/1.1\r\nHost: h\r\n\r\nGET /x HTTP/1.1\r\n"},
    };
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      {
        auto c = s.dial();
        ASSERT_TRUE(c.Send(tc.sent));
        std::this_thread::sleep_for(20ms);  // lets the server start on it
      }
      EXPECT_TRUE(waitForOpen(s.server(), 0));
      auto res = testhttp::Get(s.port(), "/after");
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, "/after");
    }
  }
}

class FileBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / ("kivaro-filebody-" + std::to_string(::getpid()));
    for (int i = 0; i < 300 * 1024; ++i) content_.push_back(static_cast<char>('a' + (i * 7 + i / 13) % 26));
    std::ofstream(path_, std::ios::binary) << content_;
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_;
  std::string content_;
};

TEST_F(FileBodyTest, StreamsTheAskedRangeOfTheFile) {
  Running s([&](Request& req, Response& res) {
    res.headers.Set("Content-Type", "application/octet-stream");
    FileBody f{req.Query("path").value_or(path_.string()), std::stoull(req.Query("off").value_or("0")),
               std::stoull(req.Query("len").value_or("0"))};
    res.file = f;
    res.Write("ignored: the file is the body");
  });
  const auto size = content_.size();
  struct Case {
    std::string name, query;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"whole file", "off=0&len=" + std::to_string(size), 200, content_},
      {"middle range", "off=1000&len=70000", 200, content_.substr(1000, 70000)},
      {"last byte", "off=" + std::to_string(size - 1) + "&len=1", 200, content_.substr(size - 1)},
      {"empty range", "off=5&len=0", 200, ""},
      {"range past the end", "off=" + std::to_string(size - 1) + "&len=2", 500, "internal server error\n"},
      {"missing file", "path=/nonexistent/x&len=1", 500, "internal server error\n"},
      {"a directory", "path=/tmp&len=1", 500, "internal server error\n"},
  };
  auto c = s.dial();  // one connection throughout: each answer must be framed exactly
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = c.Do({"GET", "/?" + tc.query, {}, {}});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->body.size(), tc.body.size());
    EXPECT_TRUE(res->body == tc.body);
  }
  auto head = c.Do({"HEAD", "/?off=10&len=100000", {}, {}});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->Header("Content-Length"), "100000");
  auto after = c.Do({"GET", "/?off=0&len=3", {}, {}});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->body, content_.substr(0, 3));
}

TEST(Shutdown, FinishesRequestsInFlightClosesIdleAndRefusesNew) {
  Gate gate;
  Running s([&](Request& req, Response& res) {
    if (req.path == "/slow") {
      gate.reached.set_value();
      gate.opened.wait();
    }
    res.Write("done " + req.path);
  });
  auto idle = s.dial();
  ASSERT_TRUE(idle.Do({"GET", "/", {}, {}}));
  auto busy = s.dial();
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  gate.reached.get_future().wait();

  auto shutdown = std::async(std::launch::async, [&] { return s.server().Shutdown(10s); });
  s.joinServe();  // Serve returns once the listener is closed
  EXPECT_TRUE(s.served());
  EXPECT_FALSE(Conn::Dial(s.port()));
  EXPECT_TRUE(idle.WaitClosed(5s));
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);  // still waiting for /slow

  gate.open.set_value();
  auto res = busy.ReadResponse();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "done /slow");
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed(5s));
  auto done = shutdown.get();
  EXPECT_TRUE(done) << done.error().message();
}

// A connection accepted just before the shutdown has had no chance to send its request yet: it is
// answered, not cut; one that stays silent ends at the header timeout, which the shutdown awaits.
TEST(Shutdown, AnswersTheFirstRequestOfAConnectionJustAccepted) {
  ServerOptions opts;
  opts.header_timeout = 1s;
  Running s(echo(), opts);
  auto fresh = s.dial();
  auto silent = s.dial();
  for (int i = 0; i < 200 && s.server().OpenConnections() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(s.server().OpenConnections(), 2u);
  auto shutdown = std::async(std::launch::async, [&] { return s.server().Shutdown(10s); });
  s.joinServe();
  std::this_thread::sleep_for(100ms);  // the shutdown has reached both connections
  auto res = fresh.Do({"GET", "/late", {}, {}});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "GET /late");
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(silent.WaitClosed(5s));
  auto done = shutdown.get();
  EXPECT_TRUE(done) << done.error().message();
}

// However a shutdown interleaves with accepting, every connection the server took on is answered
// (with "Connection: close") and the shutdown waits for it. The loops are several so that a
// connection's first step and the shutdown's reach it from different threads, in either order.
// What the listener's backlog held is reset by the kernel; a handshake that finishes just as the
// listener closes may even end in an orderly close, so from the client's side only the count the
// server holds tells the ones it took on.
TEST(Shutdown, AnswersEveryConnectionTakenOnAsTheListenerCloses) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ServerOptions opts;
    opts.io_threads = 4;
    Running s(echo(), opts);
    std::vector<Conn> conns;
    std::future<Status> shutdown;
    for (int i = 0; i < 24; ++i) {
      if (i == 12) {
        // The first ones are surely taken on, the rest race with the shutdown.
        ASSERT_TRUE(waitForOpen(s.server(), 12));
        shutdown = std::async(std::launch::async, [&] { return s.server().Shutdown(10s); });
      }
      auto c = Conn::Dial(s.port());
      if (c) conns.push_back(std::move(*c));
    }
    s.joinServe();  // the listener is closed: no more are taken on
    const std::size_t taken = s.server().OpenConnections();
    EXPECT_GE(taken, 12u);
    std::this_thread::sleep_for(100ms);  // a connection dropped by mistake would be gone by now
    std::size_t answered = 0;
    const std::string request = "GET /late HTTP/1.1\r\nHost: h\r\n\r\n";
    for (auto& c : conns) {
      c.SetReadTimeout(5s);
      if (::send(c.fd(), request.data(), request.size(), MSG_NOSIGNAL) < 0) continue;
      auto res = c.ReadResponse();
      if (!res) continue;
      EXPECT_EQ(res->body, "GET /late");
      EXPECT_EQ(res->Header("Connection"), "close");
      ++answered;
    }
    EXPECT_EQ(answered, taken);
    auto done = shutdown.get();
    EXPECT_TRUE(done) << done.error().message();
  }
}

TEST(Shutdown, ReportsTheDeadlineWhenAHandlerOutlivesTheGrace) {
  Gate gate;
  Running s([&](Request&, Response& res) {
    gate.reached.set_value();
    gate.opened.wait();
    res.Write("late");
  });
  auto busy = s.dial();
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  gate.reached.get_future().wait();
  auto done = s.server().Shutdown(200ms);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(ErrShutdownDeadline));
  EXPECT_EQ(done.error().message(), "context deadline exceeded");
  gate.open.set_value();
  auto res = busy.ReadResponse();  // the request still completes afterwards
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "late");
}

TEST(Listen, AddressFormsAndThePeerAddressHandlersSee) {
  struct Case {
    std::string listen, dial, wantHost;
  };
  const Case cases[] = {
      // Every interface: an IPv4 client must not show up as an IPv4-mapped IPv6 address.
      {":0", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:0", "127.0.0.1", "127.0.0.1"},
      {"localhost:0", "127.0.0.1", "127.0.0.1"},
      {"[::1]:0", "::1", "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    Server srv([](Request& req, Response& res) { res.Write(req.remote_addr); });
    auto listened = srv.Listen(c.listen);
    if (!listened && c.dial == "::1") GTEST_SKIP() << "no IPv6 loopback: " << listened.error().message();
    ASSERT_TRUE(listened) << listened.error().message();
    std::thread t([&] { (void)srv.Serve(); });
    auto conn = Conn::Dial(srv.Port(), c.dial);
    ASSERT_TRUE(conn) << conn.error().message();
    auto res = conn->Do({"GET", "/", {}, {}});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, c.wantHost + ":" + std::to_string(conn->LocalPort()));
    EXPECT_TRUE(srv.Shutdown(2s));
    t.join();
  }
}

TEST(Listen, ReportsAnAddressInUse) {
  Running s(echo());
  Server second(echo());
  auto listened = second.Listen("127.0.0.1:" + std::to_string(s.port()));
  ASSERT_FALSE(listened);
  EXPECT_NE(listened.error().message().find("in use"), std::string::npos) << listened.error().message();
}

}  // namespace
}  // namespace kivaro::http
