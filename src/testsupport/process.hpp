#pragma once
// Child processes for test servers. A server is started as a direct child that the kernel stops
// when the test binary dies, so a crashed or aborted test leaves no server behind.
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "common/error.hpp"

namespace kivaro::testsupport {

// A loopback TCP port that was free a moment ago.
int FreePort();

// A fresh private directory under /tmp, removed with everything in it by RemoveTree.
[[nodiscard]] Result<std::string> MakeTempDir(std::string_view prefix);
void RemoveTree(const std::string& path);

// Which account a child runs as: the PostgreSQL tools refuse to run as root, so when the tests
// run as root they become `postgres` (and the directories they use are handed over to it).
struct RunAs {
  bool dropToPostgres = false;
  static RunAs ForPostgres();  // drop only when running as root
  [[nodiscard]] Status Chown(const std::string& path) const;
};

// Runs argv to completion; its output goes to logFile. Error text: the tail of logFile.
[[nodiscard]] Status RunToCompletion(const std::vector<std::string>& argv,
                                     const std::string& logFile, RunAs as = {});

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  // Starts argv in the background, output to logFile; `stopSignal` is sent by Stop and, if this
  // process dies first, by the kernel.
  [[nodiscard]] Status Start(const std::vector<std::string>& argv, const std::string& logFile,
                             int stopSignal, RunAs as = {});
  bool Running();  // reaps the child if it has exited
  void Stop();     // sends the stop signal and waits for the exit
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stopSignal_ = 15;
};

std::string ReadTail(const std::string& path, std::size_t maxBytes = 2000);

}  // namespace kivaro::testsupport
