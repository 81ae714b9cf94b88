// The create / start / status / terminate / destroy pattern that every engine test family
// shares, written once.
//
// A family defines its context, derived from TestContext, with
//   static constexpr uint32_t kMagic;   // the kind's type magic
//   bool HasResults() const;            // results present (getters answer -7 otherwise)
// and builds its API on TestFamily<Context>:
//
//   int CreateSpeedTest(..., TestHandle* out, ..., int echo) {
//     return TestFamily<SpeedContext>::Create(out, echo, [&](SpeedContext& c) { /* defaults */ });
//   }
//   int StartSpeedTest(TestHandle h, int wait) {
//     return TestFamily<SpeedContext>::Start(h, wait, ResetSpeed, RunSpeedWorker);
//   }
//
// Ownership: Create allocates the context and registers it; Destroy terminates, joins the
// worker, unregisters and frees it. Every call checks the handle against the registry first.
// Thread safety: the owner thread calls the API while the worker runs; shared fields are
// atomics, and results are read only in a final status.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "engine/engine_handle.h"
#include "engine/engine_log.h"

namespace zorvi::engine {

template <class Context>
class TestFamily {
 public:
  // The context behind a handle of this family, or null.
  static Context* Find(TestHandle handle) {
    if (!IsLiveTestHandle(handle, Context::kMagic)) return nullptr;
    return static_cast<Context*>(handle);
  }

  // Writes null to *out, applies the echo value (below 0 keeps the engine-wide setting),
  // allocates the context with status 1, lets init fill in the family's defaults (an init that
  // returns int may refuse with an error code), registers the context and hands it out. Returns 0,
  // or -4 (also stored as the last error) when allocation fails.
  template <class Init>
  static int Create(TestHandle* out, int echo, Init&& init) {
    if (out != nullptr) *out = nullptr;
    if (echo >= 0) GlobalEngineLog().SetEcho(echo != 0);
    std::unique_ptr<Context> context(new (std::nothrow) Context());
    if (!context) {
      SetLastTestError(kErrNoResource);
      return kErrNoResource;
    }
    context->echo = echo;
    context->status.store(kStatusInitialising);
    if constexpr (std::is_same_v<std::invoke_result_t<Init, Context&>, int>) {
      // A family's init may refuse its arguments; nothing is handed out then.
      if (int err = std::forward<Init>(init)(*context); err != kErrNone) return err;
    } else {
      std::forward<Init>(init)(*context);
    }
    context->magic.store(Context::kMagic);
    Context* raw = context.release();
    RegisterTestHandle(raw, Context::kMagic, raw);
    if (out != nullptr) *out = raw;
    return kErrNone;
  }

  // Clears the terminate request, runs reset(context) and starts work(context) on the worker.
  // A test that is still running answers -1 and is left alone (a second worker would share
  // its context). Thread failure: status 8, last error -18, returns -18. Once the engine is
  // stopping (TerminateAllTests) nothing starts: status 9, returns -10.
  template <class Reset, class Work>
  static int Start(TestHandle handle, int wait, Reset&& reset, Work&& work) {
    Context* c = Find(handle);
    if (c == nullptr) return kErrInvalidHandle;
    if (c->running.load(std::memory_order_acquire) != 0) return kErrBusy;
    if (EngineStopping()) {
      // The agent is stopping: nothing new starts; the test reads as terminated.
      FinishTestTerminated(c);
      return kErrTerminated;
    }
    c->terminate.store(0);
    std::forward<Reset>(reset)(*c);
    bool ok = StartTestThread(
        &c->worker, &c->running, [c, work = std::forward<Work>(work)]() mutable { work(*c); },
        wait != 0);
    if (!ok) {
      FinishTestFailed(c, kErrThreadStart);
      return kErrThreadStart;
    }
    return kErrNone;
  }

  // Bad handle: writes 0 and returns -3.
  static int GetStatus(TestHandle handle, int32_t* status) {
    Context* c = Find(handle);
    if (c == nullptr) {
      if (status != nullptr) *status = 0;
      return kErrInvalidHandle;
    }
    if (status != nullptr) *status = c->status.load();
    return kErrNone;
  }

  // Writes percent(context) capped at 100; a failed test answers its error instead.
  template <class Percent>
  static int GetProgress(TestHandle handle, int32_t* out, Percent&& percent) {
    Context* c = Find(handle);
    if (c == nullptr) return kErrInvalidHandle;
    if (c->status.load() == kStatusFailed) return c->error.load();
    int32_t p = std::forward<Percent>(percent)(*c);
    if (p > 100) p = 100;
    if (p < 0) p = 0;
    if (out != nullptr) *out = p;
    return kErrNone;
  }

  // The common gate of result getters: -3 bad handle, -1 while running, the test's error after
  // a failure, -7 without results; 0 with *context set when the results may be read.
  static int ResultGate(TestHandle handle, Context** context) {
    Context* c = Find(handle);
    if (c == nullptr) return kErrInvalidHandle;
    int32_t s = c->status.load();
    if (IsRunningStatus(s)) return kErrBusy;
    if (s == kStatusFailed) return c->error.load();
    if (!c->HasResults()) return kErrNoData;
    if (context != nullptr) *context = c;
    return kErrNone;
  }

  // Logs "Terminating Test\n", sets the terminate request, waits until the worker has ended
  // and logs "Test Terminated\n".
  static int Terminate(TestHandle handle) {
    Context* c = Find(handle);
    if (c == nullptr) return kErrInvalidHandle;
    TerminateContext(c);
    return kErrNone;
  }

  // Terminates as above, joins the worker, then frees the context.
  static int Destroy(TestHandle handle) {
    Context* c = Find(handle);
    if (c == nullptr) return kErrInvalidHandle;
    TerminateContext(c);
    c->worker.Join();
    UnregisterTestHandle(c);
    c->magic.store(0);
    delete c;
    return kErrNone;
  }

 private:
  static void TerminateContext(Context* c) {
    LogWrite("Terminating Test\n");
    c->terminate.store(1, std::memory_order_release);
    WaitWhileRunning(&c->running);
    LogWrite("Test Terminated\n");
  }
};

}  // namespace zorvi::engine
