#include "platform/system_info.h"

#include <windows.h>

namespace zorvi::platform {

uint32_t CurrentProcessId() {
  return GetCurrentProcessId();
}

std::optional<SystemName> OperatingSystemName() {
  // GetVersionEx answers what the program's manifest claims to know of; RtlGetVersion tells
  // the release that runs.
  using RtlGetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  auto call = reinterpret_cast<RtlGetVersionCall>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (call == nullptr || call(&info) != 0) return std::nullopt;
  return SystemName{"Windows", std::to_string(info.dwMajorVersion) + "." +
                                   std::to_string(info.dwMinorVersion) + "." +
                                   std::to_string(info.dwBuildNumber)};
}

void KeepLargeBuffersOffTheHeap(size_t /*bytes*/) {
  // The Windows heap gives blocks of half a megabyte and more straight from the system and
  // back to it already.
}

}  // namespace zorvi::platform
