// Files the agent writes itself (the self-updater's download): created for writing, read by
// everyone (0644), never inherited by a child process, and put in place under their final
// name once complete, while still open (so the file is opened in a way that lets it be renamed
// or removed while open, where a system asks for that).
//
// Ownership: the caller owns the returned descriptor (UniqueFd closes it).
// Thread safety: any thread; one descriptor is written by one thread at a time.
// Failure: an invalid UniqueFd when the file cannot be created; the other calls answer false
// on any error (a short write that cannot go on, a full disk, a missing path).
#pragma once

#include <cstddef>
#include <string>

#include "platform/unique_fd.h"

namespace zorvi::platform {

// Creates path, or empties it when it exists.
UniqueFd CreateFileForWriting(const std::string& path);
// Writes all of data, going on after a write that took part of it or that a signal cut short.
bool WriteFileBytes(int fd, const void* data, size_t length);
// Waits until what was written to fd is on the disk (fsync).
bool SyncFile(int fd);
// Gives the file at `from` the name `to` in one step, replacing a file of that name (rename).
bool ReplaceFile(const std::string& from, const std::string& to);
// Removes the file at path (unlink).
bool RemoveFile(const std::string& path);

}  // namespace zorvi::platform
