// The request from outside to stop the process: SIGINT and SIGTERM on Linux (Ctrl+C, kill, the
// service manager's stop); on Windows the console's Ctrl+C and close events or the service's
// stop.
//
// The main thread blocks the requests before it starts any other thread (every thread it
// starts then inherits that), and later waits for one in WaitForProcessStop; no thread is
// ever interrupted by one.
//
// Thread safety: BlockProcessStop once, on the main thread, before other threads start;
// WaitForProcessStop on that thread; RequestProcessStop from any thread.
// Failure: none reported; a stop that cannot be blocked ends the process as the system's
// default does.
#pragma once

namespace zorvi::platform {

// Blocks the stop requests for the calling thread and every thread it starts from now on.
void BlockProcessStop();
// Waits until a stop request came (from outside, or RequestProcessStop).
void WaitForProcessStop();
// Makes WaitForProcessStop return, as a request from outside would.
void RequestProcessStop();

}  // namespace zorvi::platform
