// The UDP capacity test: how many bytes per second a UDP path carries in one direction (server
// to agent, downstream; agent to server, upstream) before packets start to be lost.
//
// The test talks to the server's capacity service over the protocol of capacity_wire.h. After
// the server's configuration, ticket and capacity information, it runs short streams whose rate
// it raises and lowers (the pre-test search, `confirmations` times), then one longer final
// stream at the best rate found. The final stream gives the results: capacity, loss, packets
// per second, a per-packet arrival record and a QoS figure; every stream leaves one cycle record
// {attempted bps, measured bps, loss} in the history. Rates inside are bytes per second; the
// getters and the history speak bits per second or Kbps as each says; loss is in hundredths of a
// per cent.
//
// The calls follow the engine's test-family conventions (engine_family.h): int codes, results
// through out-parameters; the result rules are -1 while running, the test's error after a
// failure, -7 without results. The test runs on its own worker thread.
//
// Thread safety: one owner thread calls the API while the worker runs. Ownership: the records
// GetCapacityTestPacketRecords hands out belong to the test and live until it is started again
// or destroyed.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/capacity/capacity_wire.h"
#include "engine/engine_handle.h"

namespace zorvi::engine {

struct CapacityTimings;
struct CapacitySendTrace;

inline constexpr uint32_t kCapacityDefaultPacketSize = 300;
// The largest UDP payload: a larger packet size cannot be sent at all.
inline constexpr int32_t kCapacityMaxPacketSize = 65507;

// direction 0 downstream, 1 upstream; packet_size 0 means 300 (-15 below 0 or above 65507);
// verbose ≥ 0 also sets the engine-wide log echo, below 0 keeps it. On failure the handle is
// null and the error is returned.
int CreateCapacityTest(int direction, TestHandle* out, const char* server, int32_t packet_size,
                       int32_t initial_kbps, int32_t reserved1, int32_t reserved2, int32_t verbose);
// Each value is applied only when it is > 0; then significant loss is raised to the no-loss
// value when it is below it.
int SetCapacityTestThresholds(TestHandle h, int32_t confirmations, int32_t loss_delay_ms,
                              int32_t significant_loss, int32_t no_loss);
// A cap in kilobytes per second; 0 for none.
int SetCapacityTestMaxDataRate(TestHandle h, int32_t kilobytes_per_second);

int StartCapacityTest(TestHandle h, int wait);
int GetCapacityTestStatus(TestHandle h, int32_t* status);
int GetCapacityTestProgress(TestHandle h, int32_t* percent);
// The last stream's measured Kbps (-1 when none), live while the test runs.
int GetCapacityTestBandwidth(TestHandle h, int32_t* kbps);
// Kbps of the final stream (0 when it measured nothing), QoS in tenths of a per cent, and the
// two reserved results (-1). Null outputs are skipped.
int GetCapacityTestResults(TestHandle h, int32_t* kbps, int32_t* qos, int32_t* reserved1,
                           int32_t* reserved2);
int GetCapacityTestPacketRate(TestHandle h, int32_t* packets_per_second);
int GetCapacityTestPacketSize(TestHandle h, int32_t* bytes);
// The final stream's records, one per expected packet (the test's own array).
int GetCapacityTestPacketRecords(TestHandle h, int32_t* count, const PacketRecord** records);
// Records in the cycle history (0 again once the test completed and it became the arrays).
int GetCapacityTestCycleCount(TestHandle h, int32_t* count);
// The index-th record from the oldest: -7 when the history is empty, -15 out of range.
int GetCapacityTestCycle(TestHandle h, int32_t index, int64_t* attempted_bps, int64_t* measured_bps,
                         int32_t* loss);
// The arrays made at completion (bits per second, bits per second, hundredths of a per cent).
int GetCapacityTestCycles(TestHandle h, std::vector<int64_t>* attempted,
                          std::vector<int64_t>* achieved, std::vector<int32_t>* loss,
                          int32_t* count);
int TerminateCapacityTest(TestHandle h);
int DestroyCapacityTest(TestHandle h);

// Tests and benchmarks: shorter waits, and a record of when each upstream packet was due and
// sent (the trace must outlive the test's runs). Not for use while the test runs.
int SetCapacityTestTimingsForTesting(TestHandle h, const CapacityTimings& timings);
int SetCapacityTestSendTraceForTesting(TestHandle h, CapacitySendTrace* trace);
// The timings every later CreateCapacityTest starts with (null: the protocol's own), for tests
// that reach the engine only through a wrapper.
void SetDefaultCapacityTimingsForTesting(const CapacityTimings* timings);

}  // namespace zorvi::engine
