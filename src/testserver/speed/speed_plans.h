// How the server's settings turn into the limits of one speed transfer, in one place for the
// socket and HTTP services alike.
//
// The transfer limit ("xfer") is per session. The agent does not count its first receive of a
// download (up to 128 KiB) nor its first piece of an upload (up to 64 KiB), so a session may move a
// little more than the limit (kUncountedAllowance) before the server steps in: that way the agent
// reaches the advertised limit itself and ends its session in order. A limit of 0 means no
// byte limit; time still bounds every transfer (twice the longest test).
//
// Thread safety: pure functions, any thread. Failure: none.
#pragma once

#include <cstdint>

#include "testserver/common/server_settings.h"
#include "testserver/speed/download_sender.h"
#include "testserver/speed/upload_receiver.h"

namespace zorvi::testserver {

inline constexpr uint64_t kUncountedAllowance = uint64_t{256} * 1024;
// The body length /plimsek/data.bin declares when there is no transfer limit: more than any
// test can move; the transfer ends by its stop text or time.
inline constexpr uint64_t kOpenEndedBodyLength = uint64_t{1} << 40;

// Bytes one session may move: xfer plus the allowance, or 0 (none) when xfer is 0.
uint64_t SessionByteLimit(const ServerSettings& settings);
DownloadPlan MakeDownloadPlan(const ServerSettings& settings);
UploadPlan MakeUploadPlan(const ServerSettings& settings);

}  // namespace zorvi::testserver
