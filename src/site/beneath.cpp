#include "site/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace kivaro::site {

namespace {

constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Kernels before 5.6: the file is opened as named, then kept only if where it really is lies
// beneath the directory's real path.
int openChecked(const std::string& dir, std::string_view rel) {
  std::error_code ec;
  const auto root = std::filesystem::canonical(dir, ec);
  if (ec) {
    errno = ec.value();
    return -1;
  }
  Fd fd(::open((std::filesystem::path(dir) / rel).c_str(), kFlags));
  if (fd.get() < 0) return -1;
  const auto real =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
  if (ec) {
    errno = ec.value();
    return -1;
  }
  const auto inside = real.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") {
    errno = EXDEV;
    return -1;
  }
  return fd.release();
}

}  // namespace

int openBeneath(const std::string& dir, std::string_view rel) {
  if (dir.find('\0') != std::string::npos || rel.find('\0') != std::string_view::npos) {
    errno = ENOENT;
    return -1;
  }
  const Fd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return -1;
  // "/proc/self/..." style links are refused too: they can name any open file of the process.
  open_how how{};
  how.flags = kFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string name(rel);
  const long fd = ::syscall(SYS_openat2, root.get(), name.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) return openChecked(dir, rel);
  return static_cast<int>(fd);
}

}  // namespace kivaro::site
