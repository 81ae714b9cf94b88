/*
 * Serves, for managed agents, only version.txt and application under
 * /appupdates/<app>/<platform>/, through a FileService rooted at the configured directory. Serve
 * strips the prefix, and Split requires exactly three non-empty segments. The file service then
 * applies its own path rules. For an application longer than cut_after, the body is swapped for an
 * in-memory copy of its first bytes while file_size still declares the whole length.
 */
#include "testserver/appupdates/app_update_service.h"

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace zorvi::testserver {
namespace {

// The path's three segments below the prefix: app, platform, file name.
bool Split(std::string_view rest, std::string_view parts[3]) {
  // Segments 0 and 1 must be followed by a slash and the last must not. "zorvi/linux/version.txt"
  // passes, while "zorvi/version.txt" and "zorvi/linux/version.txt/" both fail.
  for (int i = 0; i < 3; ++i) {
    const size_t slash = rest.find('/');
    if ((slash == std::string_view::npos) != (i == 2)) return false;
    parts[i] = rest.substr(0, slash);
    if (parts[i].empty()) return false;
    if (i < 2) rest.remove_prefix(slash + 1);
  }
  return true;
}

// A descriptor holding only the first bytes of file: served with the whole length declared,
// the client sees a short body and a close.
UniqueFd FirstBytes(int file, uint64_t count) {
  // memfd_create gives an anonymous in-memory file. Only this copy is served, and the file on disk
  // is left untouched.
  UniqueFd copy(memfd_create("appupdate-cut", MFD_CLOEXEC));
  if (!copy.valid()) return UniqueFd();
  std::vector<char> buffer(size_t{64} * 1024);
  uint64_t offset = 0;
  while (offset < count) {
    const ssize_t n = pread(file, buffer.data(), std::min<uint64_t>(buffer.size(), count - offset),
                            static_cast<off_t>(offset));
    // Stops at end of file, on a read error or on a short write, so the copy can hold fewer than
    // count bytes.
    if (n <= 0 || write(copy.get(), buffer.data(), static_cast<size_t>(n)) != n) break;
    offset += static_cast<uint64_t>(n);
  }
  return copy;
}

}  // namespace

AppUpdateService::AppUpdateService(const std::string& directory, uint64_t cut_after)
    : files_(directory), cut_after_(cut_after) {}

void AppUpdateService::AddRoutes(Router* router) {
  router->AddPrefix(std::string(kAppUpdatesPrefix), kGet,
                    [this](const HttpRequest& request) { return Serve(request); });
}

HttpResponse AppUpdateService::Serve(const HttpRequest& request) const {
  std::string_view rest = request.path;
  // The min keeps remove_prefix in range when the path is shorter than the prefix.
  rest.remove_prefix(std::min(rest.size(), kAppUpdatesPrefix.size()));
  std::string_view parts[3];
  if (!Split(rest, parts) || (parts[2] != "version.txt" && parts[2] != "application")) {
    return HttpResponse::Text(404, "not found\n");
  }
  HttpResponse response = files_.Serve(rest);
  if (response.status != 200) return response;
  const bool application = parts[2] == "application";
  response.content_type = application ? "application/octet-stream" : "text/plain";
  // file_size is left as it was, so the declared length stays the full size even though only
  // cut_after_ bytes follow. In the test, 100000 bytes are declared and 1000 are sent.
  if (application && cut_after_ > 0 && response.file.valid() && cut_after_ < response.file_size) {
    response.file = FirstBytes(response.file.get(), cut_after_);
    if (!response.file.valid()) return HttpResponse::Text(500, "cannot cut the file\n");
  }
  return response;
}

}  // namespace zorvi::testserver
