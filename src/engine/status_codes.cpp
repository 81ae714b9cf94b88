/*
 * Turns status and error codes into fixed English text, with a fallback string for any unknown
 * code, and keeps one process-wide last error. The returned strings are literals, so callers may
 * hold them without freeing anything.
 */
#include "engine/status_codes.h"

#include <atomic>

namespace zorvi::engine {
namespace {
// Shared by every thread that reports an error; 0 until something is stored.
std::atomic<int32_t> g_last_error{0};
}  // namespace

const char* GetTestStatusText(int32_t status) {
  switch (status) {
    case kStatusInitialising:
      return "Initialising";
    case kStatusConnecting:
      return "Connecting";
    case kStatusWaitingForServer:
      return "Waiting for server";
    case kStatusTesting:
      return "Testing";
    case kStatusProcessing:
      return "Processing";
    case kStatusSendingReport:
      return "Sending report";
    case kStatusComplete:
      return "Test complete";
    case kStatusFailed:
      return "Test failed";
    case kStatusTerminated:
      return "Test terminated";
    // Any value outside the listed statuses, including negative ones, reads as "Unknown" rather
    // than failing.
    default:
      return "Unknown";
  }
}

const char* GetTestErrorText(int32_t error) {
  switch (error) {
    case kErrNone:
      return "No Error";
    case kErrBusy:
      return "Test Busy";
    case kErrInvalidHandle:
      return "Invalid Handle";
    case kErrNoResource:
      return "Failed to allocate resource";
    case kErrServerUnreachable:
      return "Server Unreachable";
    case kErrSocket:
      return "Failed to open socket";
    case kErrNoData:
      return "No data";
    case kErrInsufficientBandwidth:
      return "Insufficient bandwidth from server";
    case kErrStreamLimit:
      return "The server's maximum bandwidth to stream limit was reached";
    case kErrServerBusy:
      return "Server Busy";
    case kErrDnsLookup:
      return "DNS lookup failed";
    case kErrInvalidParameter:
      return "Invalid test parameter(s)";
    case kErrFileAccess:
      return "Error accessing the specified file";
    case kErrUnsupported:
      return "The OS does not support this test";
    case kErrThreadStart:
      return "Failed to create test thread";
    default:
      return "Unknown Error";
  }
}

// A relaxed load returns the latest stored error but does not order any other memory the storing
// thread wrote.
int32_t GetLastTestError() {
  return g_last_error.load(std::memory_order_relaxed);
}
// A later call overwrites the earlier error; nothing keeps the first one.
void SetLastTestError(int32_t error) {
  g_last_error.store(error, std::memory_order_relaxed);
}

}  // namespace zorvi::engine
