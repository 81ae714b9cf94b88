// Streaming a report body section by section, so that the same walk first measures the body
// (for Content-Length) and then sends it, without ever holding the whole body.
//
// A section is a ReportSectionFn: asked for piece 0, 1, 2, … it appends one piece of a few
// hundred bytes at most to *out and answers the bytes appended (0 for an empty piece), or -1
// when it has no piece with that index. ReportSection gathers the pieces and sends what it
// gathered whenever a piece was longer than 511 bytes, more than 960 bytes are gathered, or the
// section ended. A short send is logged as "ReportSection send failed [%d of %d]\n"; a send
// that fails outright ends the section.
//
// With a null stream nothing is sent and the total is the section's length: content callbacks
// (HttpContentCallback) answer the length question that way.
// Ownership: the stream and the user pointer are the caller's.
// Thread safety: runs on the calling thread; sections must give the same bytes on both walks.
#pragma once

#include <functional>
#include <string>

#include "platform/stream.h"

namespace zorvi::engine {

using ReportSectionFn = std::function<int(int index, std::string* out, void* user)>;

inline constexpr size_t kReportBufferSize = 1280;
inline constexpr size_t kReportFlushAt = 960;
inline constexpr size_t kReportLongPiece = 511;
inline constexpr int kReportSendTimeoutMs = 10000;

// The section's total bytes (sent, or measured when stream is null).
int ReportSection(platform::Stream* stream, const ReportSectionFn& section, void* user);

}  // namespace zorvi::engine
