#pragma once
// What a handler answers. The body is either text held in memory or a slice of a file that the
// server streams from disk, so large assets never sit whole in memory.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace kivaro::http {

// A descriptor a handler opened, closed when the last answer holding it goes.
class OpenedFile {
 public:
  explicit OpenedFile(int fd) : fd_(fd) {}
  ~OpenedFile();
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct FileBody {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // The file the handler opened, when where its name leads was checked (symbolic links kept
  // inside a directory): sent from this descriptor, never opened again by `path`, so a link
  // swapped in meanwhile changes nothing.
  std::shared_ptr<const OpenedFile> opened{};
};

class Response {
 public:
  Headers headers;
  int status = 200;
  std::string body;
  std::optional<FileBody> file;  // when set, sent instead of `body`
  bool close = false;            // close the connection after this answer

  void Write(std::string_view text) { body.append(text); }
};

// The plain-text error answer: drops "Content-Length", sets "Content-Type"
// "text/plain; charset=utf-8" and "X-Content-Type-Options" "nosniff", writes message + "\n".
void PlainError(Response& res, int status, std::string_view message);

// Reason phrase for a status code ("Not Found").
std::string_view StatusText(int status);

}  // namespace kivaro::http
