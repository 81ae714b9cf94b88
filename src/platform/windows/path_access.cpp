// Windows keeps access in lists rather than in nine bits: the bits given here are what the
// attributes say (a read-only file has no write bits), so a rule about who may write a path
// sees what the file system would allow its owner.
#include "platform/path_access.h"

#include <windows.h>

namespace zorvi::platform {

std::optional<PathMode> ExaminePath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  PathMode mode;
  mode.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  mode.permissions = (attributes & FILE_ATTRIBUTE_READONLY) != 0 && !mode.directory ? 0555 : 0755;
  return mode;
}

}  // namespace zorvi::platform
