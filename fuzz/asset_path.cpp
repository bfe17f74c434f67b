// Asset requests on untrusted paths and headers, against a small real directory: the file served
// always lies inside the content directory, and the part of it sent lies inside the file. The
// first input line is "METHOD /path", as the server hands it over (already percent-decoded);
// every further line is one "Name: value" header (Range, If-Modified-Since, If-Range, ...).
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "site/content.hpp"
#include "site/fileserver.hpp"

namespace fs = std::filesystem;
namespace http = kivaro::http;
namespace site = kivaro::site;

namespace {

constexpr std::string_view kSecret = "NOT-FOR-THE-CLIENT";

// <root>/content holds the site; the secret lies beside it, and a sibling directory whose name
// starts like the content directory's catches a prefix test that forgets the separator.
struct Tree {
  fs::path root, content;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "kivaro-fuzz-asset-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    content = root / "content";
    fs::create_directories(content / "css");
    fs::create_directories(root / "content-other");
    write(content / "app.js", "console.log('asset');\n");
    write(content / "index.html", "<!doctype html><p>__USERNAME__</p>\n");
    write(content / "css" / "site.css", std::string(300, 'c'));
    write(content / "blob", "\x89PNG\r\n\x1a\n" + std::string(64, '\0'));
    write(root / "secret.txt", std::string(kSecret));
    write(root / "content-other" / "secret.txt", std::string(kSecret));
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
};

const Tree& tree() {
  static const Tree t;
  return t;
}

bool hasDotDot(std::string_view p) {
  while (!p.empty()) {
    const auto slash = p.find('/');
    if (p.substr(0, slash) == "..") return true;
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto line = [&in] {
    const auto nl = in.find('\n');
    const std::string_view l = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    return l;
  };
  const std::string_view first = line();
  const auto space = first.find(' ');
  if (space == std::string_view::npos) return 0;
  http::Request req;
  req.method = std::string(first.substr(0, space));
  req.path = std::string(first.substr(space + 1));
  req.target = req.path;
  while (!in.empty()) {
    const std::string_view h = line();
    const auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = h.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    req.headers.Add(std::string(h.substr(0, colon)), std::string(value));
  }

  const std::string dir = tree().content.string();
  const auto rel = site::assetPath(req.path);
  if (!rel) return 0;  // a hidden or ".." segment: refused before any file is looked at
  FUZZ_CHECK(!rel->starts_with('/') && !hasDotDot(*rel));
  const std::string path = (fs::path(dir) / *rel).string();

  http::Response res;
  site::serveFile(req, res, dir, *rel);
  FUZZ_CHECK(res.status == 200 || res.status == 206 || res.status == 301 || res.status == 304 ||
             res.status == 404 || res.status == 412 || res.status == 416);
  FUZZ_CHECK(res.body.find(kSecret) == std::string::npos);
  if (res.file) {
    FUZZ_CHECK(res.file->path == path);
    struct stat st {};
    FUZZ_CHECK(::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    FUZZ_CHECK(res.file->offset <= fileSize && res.file->length <= fileSize - res.file->offset);
  }
  return 0;
}
