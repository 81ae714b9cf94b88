// Files the agent writes itself (the self-updater's download): created for writing, read by
// everyone (0644), never inherited by a child process.
//
// Ownership: the caller owns the returned descriptor (UniqueFd closes it).
// Thread safety: any thread; one descriptor is written by one thread at a time.
// Failure: an invalid UniqueFd when the file cannot be created; WriteFileBytes answers false
// on any error (a short write that cannot go on, a full disk).
#pragma once

#include <cstddef>
#include <string>

#include "platform/unique_fd.h"

namespace zorvi::platform {

// Creates path, or empties it when it exists.
UniqueFd CreateFileForWriting(const std::string& path);
// Writes all of data, going on after a write that took part of it or that a signal cut short.
bool WriteFileBytes(int fd, const void* data, size_t length);

}  // namespace zorvi::platform
