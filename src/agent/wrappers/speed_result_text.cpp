/*
 * Builds the result-text fragments for one finished engine test from the engine's getters; each
 * getter failure becomes an "=error" value for its own keys only. BandwidthText and PausesText
 * also copy their figures into SpeedFigures, setting the have_ flags only on success. CountersText
 * pairs the page keys with the engine's counter names by index and appends the per-direction TCP
 * series. ReportTcpStatistics reads the same counters and series into the report, ignoring getter
 * failures.
 */
#include "agent/wrappers/speed_result_text.h"

#include <algorithm>
#include <cstdio>

#include "engine/speed/speed_engine.h"
#include "engine/speed/tcp_statistics.h"

namespace zorvi::agent::wrappers {
namespace {

// Index i here pairs with index i of engine::kTxCounterNames, so the order and the count of 10
// must match what DownloadCountersText passes.
constexpr const char* kDownloadKeys[10] = {"retranto",   "fastretran", "pktretran",  "byteretran",
                                           "winclose",   "winupd",     "acktoomuch", "dupacks",
                                           "probessent", "persto"};
// Index i here pairs with index i of engine::kRxCounterNames, and the count of 14 must match what
// UploadCountersText passes.
constexpr const char* kUploadKeys[14] = {
    "pktooo",       "byteooo",     "pktoutwin",    "byteoutwin", "duponlypkts",
    "duponlybyte",  "partduppkts", "partdupbytes", "crc",        "badoff",
    "pktstooshort", "probesrec",   "winupsent",    "byteslost"};

// A counter summed over sessions may pass what its 32-bit field holds: the field then says the
// most it can rather than the wrapped remainder.
uint32_t Counter32(int64_t v) {
  // Out-of-range values are clamped rather than wrapped. For example, 5000000000 becomes
  // 4294967295, and -3 becomes 0.
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
}

std::string Format(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), format, v);
  return buf;
}

// keys and names are read in parallel for count entries. upload selects both the series getter and
// the "loss" rather than the "rtx" key names.
std::string CountersText(engine::TestHandle h, const char* const* keys, const char* const* names,
                         size_t count, bool upload) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    int64_t v = 0;
    text += std::string("&") + keys[i] + "=";
    // A counter the engine cannot give reads "error" for that key only, and the loop goes on to
    // the rest.
    text += engine::GetSpeedTcpCounter(h, names[i], &v) == engine::kErrNone
                ? std::to_string(Counter32(v))
                : std::string("error");
  }
  int32_t length = 0;
  std::vector<int32_t> ms, bytes;
  const int rc = upload ? engine::GetSpeedUploadTcpSeries(h, &length, &ms, &bytes)
                        : engine::GetSpeedTcpSeries(h, &length, &ms, &bytes);
  const char* e = upload ? "&losse=" : "&rtxe=";
  const char* t = upload ? "&losst=" : "&rtxt=";
  const char* b = upload ? "&lossb=" : "&rtxb=";
  // When the series getter fails, the three keys are sent with empty values.
  if (rc != engine::kErrNone) return text + e + t + b;
  // Both lists are cut to their common length, so each time has a byte count.
  const size_t pairs = std::min(ms.size(), bytes.size());
  ms.resize(pairs);
  bytes.resize(pairs);
  if (pairs == 0) return text + e + "0" + t + "0" + b + "0";
  // For example, ms {10,20} and bytes {1460,2920} give "&rtxe=2&rtxt=10,20&rtxb=1460,2920".
  return text + e + std::to_string(pairs) + t + JoinValues(ms) + b + JoinValues(bytes);
}

}  // namespace

// An empty vector gives an empty string, and there is no trailing comma.
std::string JoinValues(const std::vector<int32_t>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text.push_back(',');
    text += std::to_string(values[i]);
  }
  return text;
}

// The figures are written only when the getter succeeds; otherwise f keeps its defaults and
// have_bandwidth stays false.
std::string BandwidthText(engine::TestHandle h, bool six_decimals, SpeedFigures* f) {
  int32_t kbps = 0, qos = -1;
  if (engine::GetSpeedBandwidth(h, &kbps, &qos) != engine::kErrNone) {
    return "&bw=error&qos=error";
  }
  f->have_bandwidth = true;
  f->kbps = kbps;
  f->qos = qos;
  std::string text = "&bw=" + std::to_string(static_cast<uint32_t>(kbps)) + "&qos=";
  // A test too short for slices has no QoS (-1): that is no percentage.
  if (qos < 0) return text + "error";
  // qos is in tenths of a percent. For example, 955 gives "95.500000" here.
  if (six_decimals)
    return text + Format("%f", static_cast<double>(static_cast<uint32_t>(qos)) / 10);
  // The division is done in float before widening, so %.1f formats the float's value. For example,
  // 955 gives "95.5".
  return text + Format("%.1f", static_cast<double>(static_cast<float>(qos) / 10.0f));
}

std::string PausesText(engine::TestHandle h, SpeedFigures* f) {
  int32_t line = 0, mp = 0, ap = 0;
  if (engine::GetSpeedPauses(h, &line, &mp, &ap) != engine::kErrNone) {
    return "&line=error&mp=error&ap=error";
  }
  f->have_pauses = true;
  f->line_kbps = line;
  f->max_pause = mp;
  f->average_pause = ap;
  return "&line=" + std::to_string(line) + "&mp=" + std::to_string(mp) +
         "&ap=" + std::to_string(ap);
}

std::string ForcedIdleText(engine::TestHandle h) {
  int32_t fi = 0;
  if (engine::GetSpeedForcedIdle(h, &fi) != engine::kErrNone) return "&fi=error";
  // The engine value is in tenths, and integer division drops the tenth: 987 gives 98.
  return "&fi=" + std::to_string(fi / 10);
}

std::string ConcurrencyText(engine::TestHandle h, bool six_decimals) {
  int32_t muc = 0;
  if (engine::GetSpeedConcurrency(h, &muc) != engine::kErrNone) return "&muc=error";
  // The value is in tenths. For example, 23 gives "2.3", or "2.300000" with six decimals.
  return "&muc=" + Format(six_decimals ? "%f" : "%.1f", static_cast<double>(muc) / 10);
}

std::string TypeText(engine::TestHandle h) {
  int32_t used = 0;
  if (engine::GetSpeedHttpUsed(h, &used) != engine::kErrNone) return "&type=error";
  // Any nonzero value reads as http.
  return used == 0 ? "&type=socket" : "&type=http";
}

std::string MtuText(engine::TestHandle h, int32_t* mtu) {
  int32_t v = 0;
  *mtu = 0;
  // *mtu is reset first, so the caller sees 0 both on a getter failure and on a value of 0 or
  // less. In those cases the fragment is left out entirely rather than sent as "error".
  if (engine::GetSpeedTcpMtu(h, &v) != engine::kErrNone || v <= 0) return "";
  *mtu = v;
  return "&mtu=" + std::to_string(v);
}

std::string DownloadCountersText(engine::TestHandle h) {
  return CountersText(h, kDownloadKeys, engine::kTxCounterNames.data(), 10, false);
}

std::string UploadCountersText(engine::TestHandle h) {
  return CountersText(h, kUploadKeys, engine::kRxCounterNames.data(), 14, true);
}

}  // namespace zorvi::agent::wrappers

namespace zorvi::agent::wrappers {

// Getter failures are not checked here. A failed series leaves the vectors empty, so n is 0, and a
// failed counter leaves v at 0.
void ReportTcpStatistics(engine::SpeedReport* report, engine::TestHandle h, bool upload,
                         int32_t mtu) {
  int32_t length = 0;
  std::vector<int32_t> ms, bytes;
  if (upload) {
    engine::GetSpeedUploadTcpSeries(h, &length, &ms, &bytes);
  } else {
    engine::GetSpeedTcpSeries(h, &length, &ms, &bytes);
  }
  // n is the common length, the same trimming CountersText applies to the page text.
  const int n = static_cast<int>(std::min(ms.size(), bytes.size()));
  // The generic lambda fills either counter array. It walks counters->size() and indexes names
  // with the same i, so the names list must be at least that long.
  auto fill = [h](auto* counters, const auto& names) {
    for (size_t i = 0; i < counters->size(); ++i) {
      int64_t v = 0;
      engine::GetSpeedTcpCounter(h, names[i], &v);
      (*counters)[i] = Counter32(v);
    }
  };
  if (upload) {
    engine::TcpReceiveCounters counters{};
    fill(&counters, engine::kRxCounterNames);
    engine::SetSpeedReportUploadTcp(report, bytes.data(), ms.data(), n, static_cast<uint32_t>(mtu),
                                    counters);
  } else {
    engine::TcpTransmitCounters counters{};
    fill(&counters, engine::kTxCounterNames);
    engine::SetSpeedReportDownloadTcp(report, bytes.data(), ms.data(), n,
                                      static_cast<uint32_t>(mtu), counters);
  }
}

}  // namespace zorvi::agent::wrappers
