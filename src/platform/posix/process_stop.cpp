/*
 * Lets a process block SIGINT and SIGTERM, wait for either with sigwait, and send itself SIGTERM
 * to request a stop.
 */
#include "platform/process_stop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace zorvi::platform {
namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void BlockProcessStop() {
  const sigset_t signals = StopSignals();
  // Only the calling thread's mask changes; threads started afterwards inherit it, so calling this
  // first leaves the signals to sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void WaitForProcessStop() {
  const sigset_t signals = StopSignals();
  int received = 0;
  sigwait(&signals, &received);
}

void RequestProcessStop() {
  kill(getpid(), SIGTERM);
}

}  // namespace zorvi::platform
