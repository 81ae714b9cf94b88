#include "platform/host_identity.h"

#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace zorvi::platform {

std::string ProgramDirectory() {
  if (const char* env = std::getenv("ZORVI_PROGRAM_DIR"); env != nullptr && *env != '\0') {
    std::string dir(env);
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    return dir;
  }
  char path[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH + 1);
  // A path cut to the buffer's size names some other file.
  if (n == 0 || n > MAX_PATH) return ".";
  const std::string exe(path, n);
  const auto separator = exe.find_last_of("\\/");
  if (separator == std::string::npos) return ".";
  // "C:\zorvi.exe" lives in "C:\", not in the drive's current directory "C:".
  if (separator == 2 && exe[1] == ':') return exe.substr(0, 3);
  return exe.substr(0, separator);
}

std::string HostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof(name);
  if (!GetComputerNameA(name, &size)) return {};
  return std::string(name, size);
}

std::string ReadIdentifierFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  size_t b = 0;
  while (b < line.size() && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
  size_t e = line.size();
  while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1]))) --e;
  return line.substr(b, e - b);
}

std::string MachineIdentifier() {
  // The identifier Windows makes when it is installed; every installation has one.
  char guid[64] = {};
  DWORD size = sizeof(guid);
  if (RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, guid, &size) == ERROR_SUCCESS) {
    return guid;
  }
  return {};
}

}  // namespace zorvi::platform
