// The clients whose test began and whose report has not arrived yet, so that a draining server
// can wait for the report an agent posts after its last transfer (the gap between the two is
// the agent's own work: milliseconds on a quiet machine, seconds on a loaded one).
//
// A test begins for the server when a client takes its configuration or a ticket; its report
// post ends it. Clients are told apart by their address, the only thing every request carries:
// several agents behind one proxy count as one, and the first report of theirs ends the wait
// for all of them (the drain then falls back to waiting for quiet, as without this list). A
// client that never reports (its page closed, its agent killed) is waited for only up to
// `stale` after its last begin; the list keeps at most kMaxAwaited clients, dropping the oldest.
//
// Thread safety: every member from any thread. Failure: none.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "base/thread_annotations.h"

namespace zorvi::testserver {

class AwaitedReports {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxAwaited = 65536;

  void Began(const std::string& client, Clock::time_point now = Clock::now());
  void Reported(const std::string& client);
  // Clients that began within `stale` of now and have not reported since.
  size_t Awaited(std::chrono::milliseconds stale, Clock::time_point now = Clock::now()) const;

 private:
  mutable Mutex mutex_;
  std::map<std::string, Clock::time_point> began_ GUARDED_BY(mutex_);
};

}  // namespace zorvi::testserver
