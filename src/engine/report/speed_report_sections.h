// The body sections of speed and act (quality) reports, built from a SpeedReport.
//
// Speed section (one piece): the header of plugin "speed", then the speed.* group; its pause,
// bandwidth, forced-idle and concurrency fields come from the download block when the download
// speed is above 0, else from the upload block. Act section: piece 0 the header of plugin
// "act", the network statistics group and the act.* group; piece 1 the upload block's receive
// counters and the download block's transmit counters, when present. Detail sections: the
// samples' times and bytes and the TCP series, one key per section, every value followed by
// ','. Packet details: the samples as text lines, URL-encoded, continuing the console value.
//
// Thread safety: the sections read the record only; the network statistics are process-wide
// atomics (this system has no source for them: 0 until the first refresh, -1 after).
#pragma once

#include <string>

#include "engine/report/speed_report.h"
#include "platform/stream.h"

namespace zorvi::engine {

// (QoS + 5)/10, or -1 for a negative QoS.
int32_t RoundedQos(int16_t qos);

void AppendSpeedGroup(const SpeedReport& r, std::string* out);
// The header and the speed group: the speed section's one piece.
void AppendSpeedSection(const SpeedReport& r, std::string* out);
void AppendActPiece0(const SpeedReport& r, std::string* out);
// False when neither TCP record is present (the section has no piece 1).
bool AppendActPiece1(const SpeedReport& r, std::string* out);

void AppendTransmitCounters(const char* prefix, const SpeedReportTcp& tcp, std::string* out);
void AppendReceiveCounters(const char* prefix, const SpeedReportTcp& tcp, std::string* out);
void AppendNetworkStatistics(const char* prefix, std::string* out);
// Sets the network statistics to their measured values (-1: nothing measured).
void RefreshNetworkStatistics();
void ResetNetworkStatisticsForTesting();

// The whole body of a speed (quality false) or act (quality true) report: the speed or act
// section, the detail sections, the console sections and the packet details. Total bytes.
int WriteSpeedReportBody(platform::Stream* stream, const SpeedReport& r, bool quality);

}  // namespace zorvi::engine
