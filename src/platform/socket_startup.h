// Process-wide socket start-up. On Linux there is no library to load; start-up makes sure a
// write to a socket whose peer has gone returns an error instead of killing the process with
// SIGPIPE.
//
// Thread safety: may be called from any thread, any number of times.
#pragma once

namespace zorvi::platform {

// Returns 0 on success (always, on Linux), like the start-up call it stands in for.
int SocketLibraryStartup(int major, int minor);

}  // namespace zorvi::platform
