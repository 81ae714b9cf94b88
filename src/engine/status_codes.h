// Status and error codes shared by every engine test family, their texts, and the process-wide
// last-error cell.
//
// Codes are plain int32 values on purpose: they travel through the engine API as integers
// (0 = success, negative = failure) and pages see them as numbers.
// Thread safety: everything here may be called from any thread.
#pragma once

#include <cstdint>

namespace zorvi::engine {

// TestStatus values. 1..6 are running states; 7, 8 and 9 are final.
inline constexpr int32_t kStatusInitialising = 1;
inline constexpr int32_t kStatusConnecting = 2;
inline constexpr int32_t kStatusWaitingForServer = 3;
inline constexpr int32_t kStatusTesting = 4;
inline constexpr int32_t kStatusProcessing = 5;
inline constexpr int32_t kStatusSendingReport = 6;
inline constexpr int32_t kStatusComplete = 7;
inline constexpr int32_t kStatusFailed = 8;
inline constexpr int32_t kStatusTerminated = 9;

inline constexpr bool IsRunningStatus(int32_t s) {
  return s >= 1 && s <= 6;
}
inline constexpr bool IsFinalStatus(int32_t s) {
  return s >= 7 && s <= 9;
}

// TestError values.
inline constexpr int32_t kErrNone = 0;
inline constexpr int32_t kErrBusy = -1;
inline constexpr int32_t kErrInvalidHandle = -3;
inline constexpr int32_t kErrNoResource = -4;
inline constexpr int32_t kErrServerUnreachable = -5;
inline constexpr int32_t kErrSocket = -6;
inline constexpr int32_t kErrNoData = -7;
inline constexpr int32_t kErrInsufficientBandwidth = -8;
inline constexpr int32_t kErrStreamLimit = -9;
inline constexpr int32_t kErrTerminated = -10;  // has no text of its own
inline constexpr int32_t kErrServerBusy = -11;
inline constexpr int32_t kErrDnsLookup = -12;
inline constexpr int32_t kErrInvalidParameter = -15;
inline constexpr int32_t kErrFileAccess = -16;
inline constexpr int32_t kErrUnsupported = -17;
inline constexpr int32_t kErrThreadStart = -18;

// "Initialising" … "Test terminated"; "Unknown" for any other code. Never null.
const char* GetTestStatusText(int32_t status);
// "No Error" … "Failed to create test thread"; "Unknown Error" for any other code. Never null.
const char* GetTestErrorText(int32_t error);

// The last-error cell: the most recent failing test wins.
int32_t GetLastTestError();
void SetLastTestError(int32_t error);

}  // namespace zorvi::engine
