/*
 * Keeps the two current codes in one process-wide State, reached only through Get while g_mutex is
 * held. Each function takes the lock once, so a paired write or the joined read is never
 * interleaved with another change.
 */
#include "agent/agent_state.h"

#include "base/thread_annotations.h"

namespace zorvi::agent {
namespace {

struct State {
  std::string test_code = "00";
  std::string step_code = "00";
};

Mutex g_mutex;
State& Get() REQUIRES(g_mutex) {
  // Built on first use and never destroyed, so calls made while the process exits still find it.
  static auto* state = new State();
  return *state;
}

}  // namespace

std::string CurrentTestCode() {
  MutexLock lock(&g_mutex);
  return Get().test_code;
}

std::string CurrentStepCode() {
  MutexLock lock(&g_mutex);
  return Get().step_code;
}

void SetCurrentTestCode(std::string_view code) {
  MutexLock lock(&g_mutex);
  Get().test_code = code;
}

void SetCurrentStepCode(std::string_view code) {
  MutexLock lock(&g_mutex);
  Get().step_code = code;
}

void SetCurrentCodes(std::string_view test_code, std::string_view step_code) {
  MutexLock lock(&g_mutex);
  Get().test_code = test_code;
  Get().step_code = step_code;
}

std::string CurrentCodes() {
  MutexLock lock(&g_mutex);
  return Get().test_code + Get().step_code;
}

void ResetAgentStateForTesting() {
  MutexLock lock(&g_mutex);
  Get().test_code = "00";
  Get().step_code = "00";
}

}  // namespace zorvi::agent
