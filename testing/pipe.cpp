/*
 * Creates an anonymous pipe owned by two UniqueFds and writes a whole byte string to a descriptor.
 */
#include "testing/pipe.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <stdexcept>

namespace zorvi::testing {

Pipe MakePipe() {
  int fds[2];
#if defined(_WIN32)
  // The Windows pipe gets a 65536-byte buffer.
  const int result = _pipe(fds, 65536, _O_BINARY | _O_NOINHERIT);
#else
  const int result = pipe(fds);
#endif
  if (result != 0) throw std::runtime_error("pipe failed");
  return Pipe{platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
#if defined(_WIN32)
    const int n = _write(fd, bytes.data(), static_cast<unsigned int>(bytes.size()));
#else
    const long n = write(fd, bytes.data(), bytes.size());
#endif
    // Short writes loop on the remainder; a zero or failed write stops with false.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace zorvi::testing
