// The permission bits of a file or directory, for deciding who may reach a path.
//
// Thread safety: any thread. Failure: a path that cannot be examined (missing, or a directory
// above it that this process may not search) gives nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zorvi::platform {

struct PathMode {
  bool directory = false;
  uint32_t permissions = 0;  // the nine rwx bits of owner, group and others (0755)
};

// Follows symbolic links.
std::optional<PathMode> ExaminePath(const std::string& path);

}  // namespace zorvi::platform
