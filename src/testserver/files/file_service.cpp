/*
 * Maps a percent-encoded request path to an open file under one root directory. Serve decodes the
 * path and rebuilds it segment by segment, refusing ".." and hidden names. ServeResolved then
 * canonicalizes the result with realpath and checks that it still lies under the root. It answers
 * a directory with its index.html and opens a regular file, handing the descriptor, its size and a
 * type from ContentTypeFor to the response.
 */
#include "testserver/files/file_service.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "testserver/common/text_codec.h"

namespace zorvi::testserver {
namespace {

struct TypeEntry {
  std::string_view extension;
  std::string_view type;
};

// The text after the last dot of a file name is matched case-insensitively against these entries,
// and the first match wins.
constexpr TypeEntry kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"wasm", "application/wasm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"bin", "application/octet-stream"},
};

// error receives errno when realpath fails and 0 otherwise. The returned string is empty on
// failure.
std::string Canonical(const std::string& path, int* error) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    *error = errno;
    return "";
  }
  *error = 0;
  return resolved;
}

HttpResponse Refusal(int status, std::string_view why) {
  return HttpResponse::Text(status, std::string(why) + "\n");
}

}  // namespace

std::string_view ContentTypeFor(std::string_view file_name) {
  size_t slash = file_name.rfind('/');
  // Only the last path component counts, so "dir.d/noextension" has no extension.
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  size_t dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view extension = file_name.substr(dot + 1);
    for (const TypeEntry& entry : kTypes) {
      if (extension.size() == entry.extension.size() &&
          strncasecmp(extension.data(), entry.extension.data(), extension.size()) == 0) {
        return entry.type;
      }
    }
  }
  return "application/octet-stream";
}

FileService::FileService(const std::string& root) {
  if (root.empty()) return;
  int error = 0;
  root_ = Canonical(root, &error);
  struct stat info {};
  // valid_ is set only when realpath succeeded and the result is a directory. root_ is kept
  // canonical, so later prefix checks compare canonical paths with canonical paths.
  valid_ = error == 0 && stat(root_.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

HttpResponse FileService::Serve(std::string_view encoded_path) const {
  if (!valid_) return Refusal(404, "not found");
  std::string decoded;
  // Decoding comes before splitting. An encoded '/' or ".." is therefore caught by the segment
  // checks as if it had been written plainly.
  if (!PercentDecode(encoded_path, &decoded)) return Refusal(400, "malformed path");
  std::string relative;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty and "." segments are dropped, so "sub//./index.html" becomes "/sub/index.html".
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return Refusal(403, "outside the files directory");
    if (segment.front() == '.') return Refusal(404, "not found");
    relative += '/';
    relative += segment;
  }
  // With root "/", prepending the root would give "//x". The relative path is used alone instead,
  // and an empty one stands for the root itself.
  if (root_ == "/") return ServeResolved(relative.empty() ? root_ : relative, true);
  return ServeResolved(root_ + relative, true);
}

HttpResponse FileService::ServeResolved(const std::string& path, bool allow_index) const {
  int error = 0;
  std::string canonical = Canonical(path, &error);
  // ENOTDIR arises when a file is used as a directory, as in "index.html/x". That case counts as
  // missing.
  if (error == ENOENT || error == ENOTDIR) return Refusal(404, "not found");
  if (error != 0) return Refusal(403, "not readable");
  // The trailing '/' keeps a sibling such as "/srv/www2" from passing as inside "/srv/www".
  std::string prefix = root_ == "/" ? root_ : root_ + "/";
  if (canonical != root_ && canonical.compare(0, prefix.size(), prefix) != 0) {
    return Refusal(403, "outside the files directory");
  }
  struct stat info {};
  if (stat(canonical.c_str(), &info) != 0) return Refusal(404, "not found");
  if (S_ISDIR(info.st_mode)) {
    if (!allow_index) return Refusal(403, "no listing");
    // allow_index false stops the recursion after one level. A missing index becomes 403 rather
    // than 404.
    HttpResponse index = ServeResolved(canonical + "/index.html", false);
    return index.status == 404 ? Refusal(403, "no listing") : std::move(index);
  }
  if (!S_ISREG(info.st_mode)) return Refusal(403, "not a file");
  UniqueFd fd(open(canonical.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Refusal(errno == ENOENT ? 404 : 403, "not readable");
  struct stat opened {};
  // The opened descriptor is checked again, since the path may have changed between stat and open.
  // The size is also taken from the opened file.
  if (fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    return Refusal(403, "not a file");
  }
  HttpResponse response;
  response.content_type = std::string(ContentTypeFor(canonical));
  response.file = std::move(fd);
  response.file_size = static_cast<uint64_t>(opened.st_size);
  return response;
}

}  // namespace zorvi::testserver
