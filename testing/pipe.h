// An anonymous pipe of two C runtime descriptors, for code that reads a descriptor (the command
// loop's input): pipe() on Linux, _pipe() on Windows (binary, not inherited by children).
//
// Ownership: each end closes itself. Thread safety: the ends are plain values; a write and a
// read may run on different threads. Failure: MakePipe throws std::runtime_error (a broken test
// environment); WriteAll answers false.
#pragma once

#include <string_view>

#include "platform/unique_fd.h"

namespace zorvi::testing {

struct Pipe {
  platform::UniqueFd read;
  platform::UniqueFd write;
};

Pipe MakePipe();

// Writes all of bytes to fd (which must have room for them: a pipe holds at least 4 KiB).
bool WriteAll(int fd, std::string_view bytes);

}  // namespace zorvi::testing
