#include "engine/report/report_section.h"

#include "engine/engine_log.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

// A section that never ends would stream forever; no real report comes near this many pieces.
constexpr int kMaxPieces = 1 << 24;

}  // namespace

int ReportSection(platform::Stream* stream, const ReportSectionFn& section, void* user) {
  std::string gathered;
  gathered.reserve(kReportBufferSize);
  int total = 0;
  for (int index = 0; index < kMaxPieces; ++index) {
    const size_t before = gathered.size();
    const int answer = section ? section(index, &gathered, user) : -1;
    if (answer < 0) gathered.resize(before);  // a section without this piece adds nothing
    const size_t piece = gathered.size() - before;
    const bool ended = answer < 0;
    if (!ended && piece <= kReportLongPiece && gathered.size() <= kReportFlushAt) continue;

    if (stream != nullptr && !gathered.empty()) {
      const int length = static_cast<int>(gathered.size());
      const int sent = stream->Write(gathered.data(), gathered.size(), kReportSendTimeoutMs);
      if (sent < length) LogPrintf("ReportSection send failed [%d of %d]\n", sent, length);
      if (sent < 0) return total;
    }
    platform::SleepMs(0);
    total += static_cast<int>(gathered.size());
    gathered.clear();
    if (ended) break;
  }
  return total;
}

}  // namespace zorvi::engine
