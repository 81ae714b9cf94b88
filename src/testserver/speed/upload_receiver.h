// The receiving side of a speed-test upload.
//
// Socket mode (RunSocketUpload, the raw upload port): the client sends "**TESTLENGTH=<ms>**",
// its payload and "**STOP**"; the server counts the payload per millisecond from its first byte
// and answers the stop text with the binary upload report and, with statistics on, the
// statistics text (no marker: the agent reads it straight after the report). Connections that
// send nothing and close (the agent times connects to this port) end quietly.
//
// HTTP mode (ReceiveUploadBody): the body of an upload POST, counted the same way into an
// Upload record that a later request reads (upload_registry.h); there is no stop text, the
// body's length or the client's close ends it.
//
// Limits: the time limit is twice the test length the client names (at most twice the longest
// test), a client that sends beyond the byte limit is cut off, and close_after_bytes closes a
// connection early on purpose (tests of the agent).
//
// Thread safety: runs on the calling (connection) thread; the descriptor is the caller's.
// Failure: the outcome says how the upload ended; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "testserver/speed/upload_registry.h"

namespace zorvi::testserver {

struct UploadPlan {
  uint64_t byte_limit = 0;  // 0: none
  uint32_t max_test_ms = 60000;
  int header_timeout_ms = 10000;  // for the test length to arrive
  uint64_t close_after_bytes = 0;
  bool statistics = false;
  bool bad_report = false;
  int send_timeout_ms = 30000;
};

enum class UploadEnd {
  kStopped,   // socket mode: the client's stop text
  kComplete,  // HTTP mode: the whole body arrived (it is answered with "received=<bytes>")
  kPeerClosed,
  kTimeLimit,
  kOverLimit,    // more than the byte limit
  kClosedEarly,  // close_after_bytes reached
  kBadHeader,
  kNoData,  // closed before sending anything
  kServerStopping,
  kError,
};

struct UploadOutcome {
  UploadEnd end = UploadEnd::kError;
  uint64_t bytes = 0;  // payload counted
  bool report_sent = false;
  int64_t duration_ms = 0;
};

UploadOutcome RunSocketUpload(int fd, int stop_fd, const UploadPlan& plan);

// body_length: what the request declared; received: body bytes the connection already read.
UploadOutcome ReceiveUploadBody(int fd, int stop_fd, const UploadPlan& plan, int64_t test_length_ms,
                                uint64_t body_length, std::string_view received, Upload& upload);

// "STOP", "complete", "closed", "time", "over-limit", "close-early", "bad-header", "no-data",
// "stopping" or "error", for log lines.
const char* UploadEndText(UploadEnd end);

// The time an upload may take: twice the named test length (the longest test when none is
// named or it is longer), plus a second for the report.
int64_t UploadTimeLimitMs(int64_t test_length_ms, uint32_t max_test_ms);

}  // namespace zorvi::testserver
