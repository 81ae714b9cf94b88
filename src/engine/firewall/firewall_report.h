// The report of one block of the firewall test, and the compact list of its blocked ports.
//
// The blocked list writes each run of consecutive blocked ports as "first" or "first:last",
// each followed by a comma ("80:82,90,"); it stops once more than 100 runs are written.
//
// The report body is, in order:
//  1. the summary: the common header (plugin "firewall"), then over the answers of the block
//     (results ≥ 0) "&firewall.avgresponse=%d.%d" (the mean, one truncated decimal),
//     "&firewall.maxresponse=%d", "&firewall.minresponse=%d" when there are any;
//     "&firewall.ports=%d" or "%d-%d"; "&firewall.tpopen=%d&firewall.tpblock=%d&firewall.popen=%d
//     &firewall.pblock=%d"; "&firewall.protocol=%s"; then the blocked list in pieces of 64
//     bytes after one "&firewall.pblocklist=";
//  2. "&detail.times=" and per port "p=%d%c" ('T' or 'U') with ",%d" per result (at most 300),
//     ports separated by ",";
//  3. "&detail.pblock=" when the block has blocked ports;
//  4. the console and engine-log sections.
//
// Thread safety: pure functions of the records they are given (the worker's, after probing).
#pragma once

#include <string>

#include "engine/firewall/firewall_context.h"
#include "engine/firewall/firewall_engine.h"
#include "platform/stream.h"

namespace zorvi::engine {

inline constexpr int kBlockedListMaxRuns = 100;
inline constexpr size_t kBlockedListPiece = 64;
// Results of a port the report carries; no range asks for more attempts.
inline constexpr int kDetailTimesMax = kFirewallMaxAttempts;

// The blocked list of a range whose results are held.
std::string BuildBlockedList(const FirewallRange& range);

// Sections of the block report (piece index → bytes appended, or -1 when there is none).
int FirewallSummarySection(const FirewallContext& test, const FirewallRange& range, int index,
                           std::string* out);
int FirewallDetailSection(const FirewallRange& range, int index, std::string* out);
int FirewallBlockedMarkerSection(const FirewallRange& range, int index, std::string* out);

// The whole body: sent on stream, or measured when stream is null. Its length.
int WriteFirewallReport(platform::Stream* stream, const FirewallContext& test,
                        const FirewallRange& range);

}  // namespace zorvi::engine
