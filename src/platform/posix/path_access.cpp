/*
 * Reports whether an existing path is a directory, along with its permission bits; returns nothing
 * when the path is empty or stat fails.
 */
#include "platform/path_access.h"

#include <sys/stat.h>

namespace zorvi::platform {

std::optional<PathMode> ExaminePath(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return std::nullopt;
  PathMode mode;
  mode.directory = S_ISDIR(st.st_mode);
  mode.permissions = static_cast<uint32_t>(st.st_mode & 0777);
  return mode;
}

}  // namespace zorvi::platform
