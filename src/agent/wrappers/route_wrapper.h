// CRouteTest: the page's "route" test (test code "03").
//
// With "bidirectional" on (the default) it runs two engine route tests in a row: first the test
// server traces back towards this machine, then this machine traces towards the address to
// test; each phase sends its own start, progress (with the hop data so far), result, audit and
// report-id messages. The parameters are read once, so the second phase uses the first one's.
//
// Ownership: owns its engine test (an OwnedHandle) and the worker that starts and polls it; the
// worker is joined before the test is destroyed, before a second phase starts and in the
// destructor. Thread safety: the run sequence's thread calls every operation; the worker only
// starts and polls the engine test and sets the wrapper status (an atomic).
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "agent/run_sequence.h"
#include "agent/wrappers/route_params.h"
#include "engine/owned_handle.h"
#include "engine/route/route_engine.h"

namespace zorvi::agent::wrappers {

class CRouteTest : public CVarnTest {
 public:
  explicit CRouteTest(const TestRequest& request);
  ~CRouteTest() override;

  int InitTest(const std::string& sid) override;
  int StartTest() override;
  int GetProgress() override;
  int GetStatus() override { return wrapper_status_.load(); }
  void TestComplete() override;
  // The result text as the trace stands, read from the engine at most every 100 ms (the run
  // sequence asks every 2 ms; the page sees a change within a tenth of a second).
  std::string GetProgressText() override;

 private:
  using OwnedRouteTest = engine::OwnedHandle<engine::TestHandle, engine::DestroyRouteTest>;

  void RunWorker(engine::TestHandle test);
  void JoinWorker();
  std::string ResultText();

  RouteParams params_;
  bool parsed_ = false;
  bool second_phase_ = false;  // "true": the client-side trace that follows the server's
  OwnedRouteTest test_;
  std::atomic<int32_t> wrapper_status_{0};
  std::string progress_text_;
  uint32_t progress_read_ms_ = 0;
  bool progress_read_ = false;
  std::thread worker_;
};

}  // namespace zorvi::agent::wrappers
