// The capacity test's worker: getting ready (the server's configuration, its ticket and its
// capacity information, status 2 then 3), the pre-test searches (status 4), the final stream
// and the results (status 7), or the failure (8) or termination (9) on the way.
//
// Thread safety: RunCapacityWorker runs on the test's worker thread; the others are its steps,
// exposed for the tests of each step.
#pragma once

#include <cstdint>

#include "engine/capacity/capacity_context.h"
#include "engine/capacity/capacity_search.h"

namespace zorvi::engine {

inline constexpr int kInfoAttempts = 3;

// Up to three InfoRequests, each on a fresh socket; true once an InfoReply arrived.
bool GetCapacityServerInfo(CapacityTestContext* ctx);
// Configuration, ticket and information: 0, or the error the test fails with (-5, -11).
int GetCapacityTestReady(CapacityTestContext* ctx);
// The searches, the final stream and the results, once the test is ready; streams run through
// run_stream (RunCapacityStream in the real test).
void RunCapacityMeasurement(CapacityTestContext* ctx, const StreamRunner& run_stream);
void RunCapacityWorker(CapacityTestContext* ctx);

}  // namespace zorvi::engine
