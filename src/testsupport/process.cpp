/*
 * Starts, watches and stops child processes, and supplies the ports and directories they need.
 * Both RunToCompletion and ChildProcess::Start go through spawn, which redirects output to a log
 * file, optionally changes the account and arms a parent-death signal. The first then waits for
 * the exit, while the second keeps the pid for Running and Stop. A pid is held only until the
 * child is reaped, so whichever of the two reaps it also clears pid_.
 */
#include "testsupport/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace kivaro::testsupport {
namespace {

struct Account {
  uid_t uid;
  gid_t gid;
};

Result<Account> postgresAccount() {
  // getpwnam returns a pointer to static storage, so the two ids are copied out at once.
  const passwd* pw = ::getpwnam("postgres");
  if (!pw) return Fail("no postgres system user");
  return Account{pw->pw_uid, pw->pw_gid};
}

// Everything the child needs is prepared before fork: between fork and exec only
// async-signal-safe calls are allowed.
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& logFile, RunAs as,
                    int deathSignal) {
  std::optional<Account> account;
  if (as.dropToPostgres) {
    auto a = postgresAccount();
    if (!a) return std::unexpected(a.error());
    account = *a;
  }
  // Append mode keeps the output of earlier runs across a restart. Close-on-exec drops this
  // descriptor at exec, but the copies dup2 makes on 1 and 2 do not inherit the flag and stay
  // open.
  const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return Fail("open " + logFile + ": " + std::strerror(errno));
  if (account && ::fchown(log, account->uid, account->gid) != 0) {
    ::close(log);
    return Fail("chown " + logFile + ": " + std::strerror(errno));
  }
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which outlive the exec because the child has its own
  // copy of the memory.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Taken before the fork: if the parent dies before the child arms its death signal, that signal
  // would never come, and the child notices by comparing getppid with this value.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log);
    return Fail(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::setpgid(0, 0);  // keep a terminal's Ctrl-C away from the server; the test binary decides
    // Relative paths in argv are resolved against / from here on, whereas logFile was opened in
    // the parent's directory.
    if (::chdir("/") != 0) ::_exit(126);
    // The order matters: after setuid the process no longer has the right to change its groups.
    if (account && (::setgroups(0, nullptr) != 0 || ::setgid(account->gid) != 0 ||
                    ::setuid(account->uid) != 0))
      ::_exit(126);
    // Set after the identity change, which would clear it.
    if (deathSignal && (::prctl(PR_SET_PDEATHSIG, deathSignal) != 0 || ::getppid() != parent))
      ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(log);
  // A pid means only that the fork worked. A program that cannot be executed shows up later as
  // exit status 127, and a failed set-up step as 126.
  return pid;
}

}  // namespace

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
// socket is closed before returning so that the server can bind the port itself. Returns 0 on
// failure.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the six X characters in place, so tmpl holds the final path afterwards.
  if (!::mkdtemp(tmpl.data())) return Fail(std::string("mkdtemp: ") + std::strerror(errno));
  return tmpl;
}

void RemoveTree(const std::string& path) {
  // The error_code overload does not throw on a file system error, which matters because a
  // destructor calls this.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

RunAs RunAs::ForPostgres() { return RunAs{::geteuid() == 0}; }

// Changes the owner of the path itself, not of anything already inside it.
Status RunAs::Chown(const std::string& path) const {
  if (!dropToPostgres) return {};
  auto a = postgresAccount();
  if (!a) return std::unexpected(a.error());
  if (::chown(path.c_str(), a->uid, a->gid) != 0)
    return Fail("chown " + path + ": " + std::strerror(errno));
  return {};
}

Status RunToCompletion(const std::vector<std::string>& argv, const std::string& logFile,
                       RunAs as) {
  auto pid = spawn(argv, logFile, as, SIGKILL);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure, just like a non-zero exit status.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return Fail(argv[0] + " failed: " + ReadTail(logFile));
}

Status ChildProcess::Start(const std::vector<std::string>& argv, const std::string& logFile,
                           int stopSignal, RunAs as) {
  // Ends any earlier child first, since overwriting pid_ would lose track of it.
  Stop();
  stopSignal_ = stopSignal;
  auto pid = spawn(argv, logFile, as, stopSignal);
  if (!pid) return std::unexpected(pid.error());
  pid_ = *pid;
  return {};
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Once reaped, the number may be given to an unrelated process, so pid_ is cleared to keep Stop
  // from signalling it.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, stopSignal_);
  int status = 0;
  // Waits without a time limit, so the stop signal must be one that ends the program. A wait
  // interrupted by a signal is resumed.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string ReadTail(const std::string& path, std::size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // With the default of 2000, a 5000-byte file yields its bytes from offset 3000 on. A file that
  // cannot be opened yields an empty string.
  if (s.size() > maxBytes) s = s.substr(s.size() - maxBytes);
  return s;
}

}  // namespace kivaro::testsupport
