// CapacityReport: the results of one capacity test in both directions, posted to the test
// server as one report of the plugin "capacity".
//
// The wrapper creates the record when its run starts, fills one direction after the other as
// each engine test completes (figures, packet records, cycle arrays, cap), then sets group id,
// proxy flag, test spec id and server, posts it (SendCapacityReport), reads the group id back
// and destroys it.
//
// Body: the report header (plugin "capacity"); "&capacity.dcapacity=&capacity.dpackets=
// &capacity.dmaxbandwidth=" when the downstream capacity is above 0, the same with "u" for the
// upstream; "&capacity.packetsize=%u&capacity.qos=%d" (the downstream's packet size when set,
// else the upstream's; the downstream's QoS when set, else the upstream's, in whole per cent
// rounded); then for each direction that has packet records, downstream first, its detail
// series: "&detail.packetsize=" and the attempted rates ("&detail.dtg=", bytes per second),
// the measured rates ("dac") and the losses ("dlo", "%d.%02d") of its cycles, comma-separated,
// when it has cycles; the arrival times ("dms") and bytes ("dby") of every record with bytes,
// each followed by a comma; last the console sections.
//
// Ownership: the record owns copies of everything given to it; callers may free theirs after
// each call. Every call checks the record against the registry of live records, so a null,
// destroyed or foreign pointer answers -3 without being read.
// Thread safety: one thread at a time (the wrapper's run thread, then its test thread).
// Failure: -3 bad record, -4 memory, -15 a negative count or a missing array; posting failures
// give report id -1 and still return 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/capacity/capacity_wire.h"
#include "platform/stream.h"

namespace zorvi::engine {

inline constexpr uint32_t kCapacityReportMagic = 0x16902543;

struct CapacityDirectionBlock {
  int32_t capacity_kbps = -1;
  int16_t qos = -1;  // tenths of a per cent
  int16_t reserved1 = -1;
  int16_t reserved2 = -1;
  // 32-bit, not 16: a packet rate above 32767 or a packet size above 32767 bytes must not be
  // reported as a negative (or, written unsigned, a huge) number.
  int32_t packets_per_second = -1;
  int32_t packet_size = -1;
  int64_t max_bandwidth = 0;  // bits per second
  std::vector<PacketRecord> packet_records;
  std::vector<int64_t> attempted;  // bits per second
  std::vector<int64_t> achieved;   // bits per second, -1 for none
  std::vector<int32_t> loss;       // hundredths of a per cent
};

struct CapacityReport {
  uint32_t magic = kCapacityReportMagic;
  std::string sid;
  std::string server_name;
  bool has_server = false;
  int32_t report_id = 0;
  int32_t group_id = 0;
  int32_t proxy = 0;
  int32_t test_spec_id = 0;
  CapacityDirectionBlock downstream;
  CapacityDirectionBlock upstream;
};

int CreateCapacityReport(CapacityReport** out);
int DestroyCapacityReport(CapacityReport* report);
bool IsCapacityReport(const CapacityReport* report);

int SetCapacityReportGroupId(CapacityReport* report, int32_t group_id);
int SetCapacityReportProxy(CapacityReport* report, int32_t flag);
int SetCapacityReportTestSpecId(CapacityReport* report, int32_t id);
int SetCapacityReportServer(CapacityReport* report, const char* name);
int SetCapacityReportDownstream(CapacityReport* report, int32_t kbps, int32_t qos,
                                int32_t reserved1, int32_t reserved2, int32_t packets_per_second,
                                int32_t packet_size, const PacketRecord* records, int32_t count);
int SetCapacityReportUpstream(CapacityReport* report, int32_t kbps, int32_t qos, int32_t reserved1,
                              int32_t reserved2, int32_t packets_per_second, int32_t packet_size,
                              const PacketRecord* records, int32_t count);
// direction 0 downstream, 1 upstream (-15 otherwise).
int SetCapacityReportCycles(CapacityReport* report, int direction, const int64_t* attempted,
                            const int64_t* achieved, const int32_t* loss, int32_t count);
// maxBandwidth = kilobytes per second × 8000.
int SetCapacityReportMaxBandwidth(CapacityReport* report, int direction,
                                  int32_t kilobytes_per_second);
// Writes "\nSending report to server\n", fixes the end of the log text the report carries, and
// makes one POST (no retry) to the server text's "plimsek/PlimsekServer/report". *report_id is
// the answer's "pkzid" after a 2xx answer, else -1; the answer's "testid" becomes the group id.
int SendCapacityReport(CapacityReport* report, const char* server, const char* sid,
                       int32_t* report_id);
int GetCapacityReportGroupId(const CapacityReport* report, int32_t* group_id);

// The body as it is posted (stream null: only its length). Total bytes.
int WriteCapacityReportBody(platform::Stream* stream, const CapacityReport& report);

}  // namespace zorvi::engine
