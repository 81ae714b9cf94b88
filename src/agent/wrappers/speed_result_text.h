// Pieces of the result texts that the speed and efficiency tests send the page, read from a
// finished engine speed test. Each piece falls back to its "=error" form when the engine cannot
// give the value; the rest of the text is still built.
//
// Thread safety: call from the wrapper's run thread after the engine test ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_handle.h"
#include "engine/report/speed_report.h"

namespace zorvi::agent::wrappers {

struct SpeedFigures {
  bool have_bandwidth = false;
  int32_t kbps = 0;
  int32_t qos = -1;
  bool have_pauses = false;
  int32_t line_kbps = 0;
  int32_t max_pause = 0;
  int32_t average_pause = 0;
};

// "&bw=…&qos=…" with QoS in percent: one decimal (speed) or "%f" (efficiency).
std::string BandwidthText(engine::TestHandle h, bool six_decimals, SpeedFigures* figures);
// "&line=…&mp=…&ap=…".
std::string PausesText(engine::TestHandle h, SpeedFigures* figures);
// "&fi=" forced idle in whole percent.
std::string ForcedIdleText(engine::TestHandle h);
// "&muc=" concurrency: one decimal (speed) or "%f" (efficiency).
std::string ConcurrencyText(engine::TestHandle h, bool six_decimals);
// "&type=socket", "&type=http" or "&type=error".
std::string TypeText(engine::TestHandle h);
// "&mtu=" when the server supplied one (above 0); *mtu receives it (0 when none).
std::string MtuText(engine::TestHandle h, int32_t* mtu);
// The download (transmit) or upload (receive) counters and their series as the page keys them.
std::string DownloadCountersText(engine::TestHandle h);
std::string UploadCountersText(engine::TestHandle h);
// Comma-separated decimal values.
std::string JoinValues(const std::vector<int32_t>& values);

// Hands the server's TCP statistics of a direction to the report: the download's transmit
// counters and series, or the upload's receive counters and series, with the MTU.
void ReportTcpStatistics(engine::SpeedReport* report, engine::TestHandle h, bool upload,
                         int32_t mtu);

}  // namespace zorvi::agent::wrappers
