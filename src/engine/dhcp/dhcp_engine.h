// The DHCP test: whether a DHCP server answers on the local segment, and which options it
// offers. The worker broadcasts a DHCPDISCOVER from the client port 68 (dhcp_endpoints.h),
// waits for an offer that carries its transaction id, records the offered, server and relay
// addresses and the offer's option codes, and posts a small report (plugin "dhcp") to the
// report server. When the client port cannot be bound the test fails with -6 and an error report
// (plugin index 17) is posted: code 1 when the process may not bind it (it needs
// CAP_NET_BIND_SERVICE), code 2 when another program holds it.
//
// The calls follow the engine's test-family conventions (engine_family.h): int codes, -3 for a
// bad handle, results through out-parameters. Result getters answer -1 while the test runs and
// read the results in any final status: a test that failed to bind still tells its requested
// options, "no offer" and the error report's id.
//
// Bounds: at most 255 option codes, each ≤ 255 (-15 otherwise); retries 0..10 (a negative
// value keeps the attempts) and a time-out of 1..60 s per attempt (≤ 0 keeps it), so one test
// waits at most 11 × 60 s. The worker checks the terminate request at least once a second.
//
// Thread safety: one owner thread calls the API while the worker runs; setters are meant for
// before the start.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine_handle.h"

namespace zorvi::engine {

inline constexpr int32_t kDhcpDefaultAttempts = 4;
inline constexpr int32_t kDhcpDefaultTimeoutSeconds = 4;
inline constexpr int32_t kDhcpMaxRetries = 10;
inline constexpr int32_t kDhcpMaxTimeoutSeconds = 60;
inline constexpr int kDhcpErrorPlugin = 17;
inline constexpr int kDhcpBindErrorCode = 1;
inline constexpr int kDhcpPortInUseErrorCode = 2;
inline constexpr const char* kDhcpErrorServerText = "DHCPServer";

// options: the option text; sid null or empty: the engine's default sid; report_server empty
// or null: no report. -15 (and no handle) when the option text asks for what a DISCOVER cannot
// carry.
int CreateDhcpTest(TestHandle* out, const char* options, const char* sid, int32_t test_spec_id,
                   const char* report_server, int echo);
// attempts = retries + 1 when retries ≥ 0; the time-out when > 0. -15, changing nothing, when
// either is above its bound.
int SetDhcpRetries(TestHandle h, int32_t retries, int32_t timeout_seconds);
int SetDhcpSid(TestHandle h, const char* sid);
int SetDhcpTestSpecId(TestHandle h, int32_t test_spec_id);
int SetDhcpGroupId(TestHandle h, int32_t group_id);
int SetDhcpProxy(TestHandle h, int32_t proxy);

int StartDhcpTest(TestHandle h, int wait);
int GetDhcpStatus(TestHandle h, int32_t* status);
int GetDhcpProgress(TestHandle h, int32_t* percent);
// 1 when an address was offered (an offer with yiaddr 0 counts as none).
int GetDhcpOffer(TestHandle h, int32_t* offered);
// -7 when the test requested no option / received no offer.
int GetDhcpRequestedOptions(TestHandle h, std::string* text);
int GetDhcpReceivedOptions(TestHandle h, std::string* text);
// -1 when no report was posted or its answer had no id.
int GetDhcpReportId(TestHandle h, int32_t* report_id);
int GetDhcpGroupId(TestHandle h, int32_t* group_id);
// yiaddr, siaddr and giaddr of the accepted offer (host order); -7 without an offer.
int GetDhcpAddresses(TestHandle h, uint32_t* offered, uint32_t* server, uint32_t* relay);
// The test's own engine log, as its report (or error report) carried it, or up to its end when
// nothing was posted: posting moves the log's report mark, so the log's report text read
// afterwards no longer holds the test. -7 when none was kept.
int GetDhcpAuditText(TestHandle h, std::string* text);

int TerminateDhcpTest(TestHandle h);
int DestroyDhcpTest(TestHandle h);

}  // namespace zorvi::engine
