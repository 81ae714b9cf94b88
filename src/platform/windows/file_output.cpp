// Files on Windows: the system's file handle, held by UniqueFd as a C runtime descriptor; the
// bytes go to the handle itself, so that the runtime's text mode never turns "\n" into "\r\n".
#include "platform/file_output.h"

#include <io.h>
#include <windows.h>

#include <algorithm>

// windows.h names its own ReplaceFile (ReplaceFileA); this file defines the platform one.
#undef ReplaceFile

namespace zorvi::platform {

UniqueFd CreateFileForWriting(const std::string& path) {
  // Readable by others while it is written, and renamed or removed while still open (the
  // updater puts it in place before it closes it); the handle is not inherited (no security
  // attributes).
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return UniqueFd();
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), 0);
  if (fd < 0) CloseHandle(file);
  return UniqueFd(fd);
}

bool WriteFileBytes(int fd, const void* data, size_t length) {
  const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (file == INVALID_HANDLE_VALUE) return false;
  const auto* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const auto piece = static_cast<DWORD>(std::min<size_t>(length, DWORD{1} << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes, piece, &written, nullptr) || written == 0) return false;
    bytes += written;
    length -= written;
  }
  return true;
}

bool SyncFile(int fd) {
  const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  return file != INVALID_HANDLE_VALUE && FlushFileBuffers(file) != 0;
}

bool ReplaceFile(const std::string& from, const std::string& to) {
  // A plain rename refuses an existing target on Windows.
  return MoveFileExA(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool RemoveFile(const std::string& path) {
  return DeleteFileA(path.c_str()) != 0;
}

}  // namespace zorvi::platform
