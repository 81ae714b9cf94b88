// Engine test handles: the common head of every test context and the registry of live ones.
//
// A TestHandle is the address of a test context. Every context begins with the running flag,
// the terminate-request flag and its kind's type magic. A handle is valid when the registry
// holds it with that magic: the registry is consulted before the handle is touched, so a null,
// freed or foreign pointer is rejected without reading through it.
//
// Thread safety: the registry is guarded by a mutex; any thread may validate. A context is
// destroyed only by its owner, never while another call on the same handle is in progress.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/change_notifier.h"
#include "engine/status_codes.h"
#include "engine/worker_thread.h"

namespace zorvi::engine {

using TestHandle = void*;

// Type magic of each test kind.
inline constexpr uint32_t kCapacityMagic = 0x9FA36182;
inline constexpr uint32_t kSpeedMagic = 0x9FA36183;
inline constexpr uint32_t kVoipMagic = 0x9E5712BC;
inline constexpr uint32_t kFirewallMagic = 0x5AB038F7;
inline constexpr uint32_t kRouteMagic = 0x9361FA72;
inline constexpr uint32_t kDhcpMagic = 0x61924EE8;

// The part every test context shares. Families derive their context from it (single,
// non-virtual inheritance keeps the head at the start of the record).
struct TestContext {
  std::atomic<int32_t> running{0};
  std::atomic<int32_t> terminate{0};
  std::atomic<uint32_t> magic{0};
  // Every change wakes the readers waiting on TestChanges() (the agent's run sequence).
  NotifyingAtomic<int32_t> status{kStatusInitialising};
  // The test's own failure code, recorded with status 8 (and -10 with status 9).
  std::atomic<int32_t> error{0};
  // The log-echo value the test was created with.
  int32_t echo = 0;
  // The worker; joined before the context is freed.
  WorkerThread worker;

  // Asked to end: by Terminate on this test, or by TerminateAllTests for the whole engine.
  bool terminate_requested() const;
};

// Registry of live handles. A test context registers itself too, so that TerminateAllTests
// reaches it; other handles (reports) register without one.
void RegisterTestHandle(TestHandle handle, uint32_t magic, TestContext* context = nullptr);
void UnregisterTestHandle(TestHandle handle);
bool IsLiveTestHandle(TestHandle handle, uint32_t magic);

// Ends the engine's work for good, as the agent stops: every live test is asked to terminate
// (its worker ends with status 9 as after Terminate, without being waited for here), and a
// test started from now on ends the same way at once. Any thread; returns immediately.
void TerminateAllTests();
bool EngineStopping();
// Lets tests start again (an agent started anew in the same process).
void ResumeEngine();

// Final states, set by workers as their last step before the running flag is cleared.
// Failed: records the error in the context and in the last-error cell, then status 8.
void FinishTestFailed(TestContext* context, int32_t error);
// Terminated: error -10 in both places, then status 9.
void FinishTestTerminated(TestContext* context);
void FinishTestComplete(TestContext* context);

}  // namespace zorvi::engine
