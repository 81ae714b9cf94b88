// The trace-route test: the hops between this machine and a target, with each hop's round-trip
// times and loss, found with ICMP echo requests of rising TTL sent in parallel (one probe worker
// thread per probe); or, on request, the test server's own trace back towards this machine,
// read from its streamed answer. A route report goes to the report server when one is given.
//
// The calls follow the engine's test-family conventions (engine_family.h): int codes, results
// through out-parameters. The hop getters answer while the trace runs too (the hop table then
// shows what the trace knows so far; statistics are refreshed about once a second), -3 for a
// bad handle, the test's error after a failure and -15 for an index out of range.
//
// Limits: pings per hop, the time-outs and the null-hop count are bounded (below); Create
// refuses larger values with -15, so that no caller can start thousands of probes or hour-long
// waits. No trace goes beyond TTL 255.
//
// Thread safety: one owner thread calls the API while the worker and its probe workers run;
// the hop records are guarded by the test's own lock.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine_handle.h"

namespace zorvi::engine {

inline constexpr int32_t kRouteDefaultPingsPerHop = 4;
inline constexpr int32_t kRouteDefaultNodeTimeoutMs = 2000;
// As long as a hop waits by default: an answer later than that would find its hop finished.
inline constexpr int32_t kRouteDefaultPingTimeoutMs = 2000;
inline constexpr int32_t kRouteDefaultNullHops = 4;
inline constexpr int32_t kRouteMaxPingsPerHop = 30;
inline constexpr int32_t kRouteMaxPingTimeoutMs = 30000;
inline constexpr int32_t kRouteMaxNodeTimeoutMs = 60000;
inline constexpr int32_t kRouteMaxNullHops = 64;
inline constexpr int32_t kRouteMaxHops = 255;  // the TTL field's range

// Error sub-codes.
inline constexpr int32_t kRouteSubInvalidAddress = 3;
inline constexpr int32_t kRouteSubIcmpHandle = 4;

// sid may be null (MakeReportSid then); report_server empty: no report. pings_per_hop,
// node_timeout_ms and null_hops ≤ 0 take their defaults (4, 2000, 4), and so does a
// ping_timeout_ms of 0 (2000: a probe that may not wait at all could never be answered); a
// negative ping_timeout_ms is refused (-15). echo < 0 keeps the engine-wide log echo.
int CreateRouteTest(TestHandle* out, const char* sid, const char* target, const char* report_server,
                    int32_t pings_per_hop, int32_t ping_timeout_ms, int32_t node_timeout_ms,
                    int32_t null_hops, int echo);
// Trace from that test server towards the target (or towards this machine's address as the
// server sees it, when there is no target) instead of from here.
int SetRouteFromServer(TestHandle h, const char* server);
int SetRouteProxy(TestHandle h, int32_t proxy);
int SetRouteTestId(TestHandle h, int32_t test_id);
int SetRouteTestSpecId(TestHandle h, int32_t test_spec_id);

int StartRouteTest(TestHandle h, int wait);
int GetRouteTestStatus(TestHandle h, int32_t* status);
int GetRouteTestProgress(TestHandle h, int32_t* percent);
// -1 while running, the test's error after a failure, -7 otherwise.
int GetRouteTestError(TestHandle h);
int TerminateRouteTest(TestHandle h);
int DestroyRouteTest(TestHandle h);

int GetRouteHopCount(TestHandle h, int32_t* hops);
int GetRoutePingsPerHop(TestHandle h, int32_t* pings);
int GetRouteReportId(TestHandle h, int32_t* report_id);
int GetRouteTestId(TestHandle h, int32_t* test_id);
int GetRouteHopAvg(TestHandle h, int32_t hop, int32_t* ms);
int GetRouteHopMin(TestHandle h, int32_t hop, int32_t* ms);
int GetRouteHopMax(TestHandle h, int32_t hop, int32_t* ms);
// Per mille.
int GetRouteHopLoss(TestHandle h, int32_t hop, int32_t* loss);
// 1 when the hop finished without an answer in time (its finished flag).
int GetRouteHopNull(TestHandle h, int32_t hop, int32_t* null_flag);
int GetRouteHopName(TestHandle h, int32_t hop, std::string* name);
int GetRouteHopNwho(TestHandle h, int32_t hop, std::string* nwho);
int GetRouteHopGeo(TestHandle h, int32_t hop, std::string* geo);
// Receive − send time of one probe, -1 without a reply; -15 for a probe index not below the
// pings per hop.
int GetRouteProbeRtt(TestHandle h, int32_t hop, int32_t probe, int32_t* ms);
// The dotted hop address (server hops) or the probe's reply address into buffer, which is
// cleared first (*length bytes); *length becomes the text length + 1. Address 0 writes no text
// and leaves *length alone. -15 when the text does not fit.
int GetRouteHopAddress(TestHandle h, int32_t hop, int32_t probe, char* buffer, int32_t* length);

}  // namespace zorvi::engine
