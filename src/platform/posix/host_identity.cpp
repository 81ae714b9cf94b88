/*
 * Finds the program directory, from the ZORVI_PROGRAM_DIR override or /proc/self/exe. Also gives
 * the host name and a machine identifier, taken from the first nonempty of two machine-id files.
 */
#include "platform/host_identity.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>

namespace zorvi::platform {

std::string ProgramDirectory() {
  if (const char* env = std::getenv("ZORVI_PROGRAM_DIR"); env != nullptr && *env != '\0') {
    std::string dir(env);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }
  char path[PATH_MAX];
  // readlink writes no terminator, so the returned length n is used.
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  std::string exe(path, static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return ".";
  // An executable at "/zorvi" gives "/" and not an empty string.
  if (slash == 0) return "/";
  return exe.substr(0, slash);
}

std::string HostName() {
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if it is
  // truncated.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

std::string ReadIdentifierFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // Only the first line is read; spaces at both ends are trimmed.
  if (!in || !std::getline(in, line)) return {};
  size_t b = 0;
  while (b < line.size() && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
  size_t e = line.size();
  while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1]))) --e;
  return line.substr(b, e - b);
}

std::string MachineIdentifier() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = ReadIdentifierFile(path);
    if (!id.empty()) return id;
  }
  return {};
}

}  // namespace zorvi::platform
