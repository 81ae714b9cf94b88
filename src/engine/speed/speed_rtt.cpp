// Round-trip times from timed TCP connects.
#include "engine/speed/speed_rtt.h"

#include <string>
#include <vector>

#include "engine/address.h"
#include "engine/engine_log.h"
#include "engine/net/http_client.h"
#include "engine/net/socket.h"
#include "engine/scale_divide.h"
#include "engine/status_codes.h"
#include "platform/clock.h"

namespace zorvi::engine {

int RunRttTest(const std::string& host, int port, int http_port, bool fallback, int samples,
               RttRecord* r, const std::atomic<int32_t>* terminate) {
  *r = RttRecord{};
  // present is set before the lookup, so a DNS failure still returns a record marked present, with
  // no samples.
  r->present = true;
  const uint32_t address = ResolveHostAddress(host.c_str());
  if (address == 0) {
    LogWrite("Rtt test: DNS lookup failed\n");
    return kErrDnsLookup;
  }
  const std::string dotted = IpToText(address);
  // Connections stay open until every sample is taken, so that each connect is a fresh one.
  std::vector<EngineSocketPtr> open;
  int64_t sum = 0;
  int good = 0;
  int result = kErrNone;
  for (int i = 0; i < samples; ++i) {
    if (terminate != nullptr && terminate->load() != 0) {
      result = kErrTerminated;
      break;
    }
    int ms = -1;
    EngineSocketPtr s = TcpConnectTimed(dotted.c_str(), port, &ms);
    // Falling back is tried only on the first sample. port is reassigned, so later samples go to
    // http_port directly and this test cannot pass again.
    if (!s && i == 0 && fallback && http_port != port) {
      LogPrintf("Rtt test failed to %s port %d. Switching to HTTP\n", host.c_str(), port);
      s = HttpConnect(dotted.c_str(), http_port, nullptr, &ms, 0, 0);
      port = http_port;
      r->via_http = true;
    }
    if (!s) {
      LogWrite("Rtt Test: Failed to open socket\n");
      ms = -1;
    } else {
      open.push_back(std::move(s));
      // min starts at −1, so the first successful connect always sets it.
      if (r->min < 0 || ms < r->min) r->min = ms;
      if (ms > r->max) r->max = ms;
      sum += ms;
      ++good;
    }
    // A failed connect is still recorded, as −1, so the sample count always equals the number of
    // attempts.
    r->samples.push_back(ms);
    if (i + 1 < samples) platform::SleepMs(100);
  }
  // Sockets are closed only here, after the last sample, so that no earlier connection is reused.
  open.clear();
  if (good > 0) r->average = static_cast<int32_t>(sum / good);
  // The route speed is left at −1 when no connect succeeded or the fastest took 0 ms. The merge
  // test expects 26214 for a min of 20.
  if (r->min > 0) r->route_speed_kbps = ScaleDivide(65535, 8, static_cast<uint32_t>(r->min));
  return result;
}

RttRecord MergeRttRecords(const RttRecord& a, const RttRecord& b) {
  RttRecord m;
  m.present = true;
  m.samples = a.samples;
  m.samples.insert(m.samples.end(), b.samples.begin(), b.samples.end());
  // A failed connect (-1) is no time: counting it would pull the average down, below even the
  // fastest connect.
  int64_t sum = 0;
  int good = 0;
  for (int32_t v : m.samples) {
    if (v < 0) continue;
    sum += v;
    ++good;
    if (m.min < 0 || v < m.min) m.min = v;
    if (v > m.max) m.max = v;
  }
  // Integer division truncates: samples 20, 30 and 22 give 72 / 3 = 24.
  if (good > 0) m.average = static_cast<int32_t>(sum / good);
  m.route_speed_kbps = m.min > 0 ? ScaleDivide(65535, 8, static_cast<uint32_t>(m.min)) : -1;
  m.via_http = a.via_http || b.via_http;
  return m;
}

void LogRttSummary(const char* title, const RttRecord& r) {
  LogWrite(title);
  LogPrintf(": %d samples\n", static_cast<int>(r.samples.size()));
  for (int32_t v : r.samples) LogPrintf("%5dms\n", v);
  LogPrintf("Min=%dms, Max=%dms, Avg=%dms. Route speed=%dKbps\n", r.min, r.max, r.average,
            r.route_speed_kbps);
}

}  // namespace zorvi::engine
