#include "agent/agent_state.h"

#include <mutex>

namespace zorvi::agent {
namespace {

struct State {
  std::mutex mutex;
  std::string test_code = "00";
  std::string step_code = "00";
  int version = 0;
};

State& Get() {
  static auto* state = new State();
  return *state;
}

}  // namespace

std::string CurrentTestCode() {
  std::lock_guard lock(Get().mutex);
  return Get().test_code;
}

std::string CurrentStepCode() {
  std::lock_guard lock(Get().mutex);
  return Get().step_code;
}

void SetCurrentTestCode(std::string_view code) {
  std::lock_guard lock(Get().mutex);
  Get().test_code = code;
}

void SetCurrentStepCode(std::string_view code) {
  std::lock_guard lock(Get().mutex);
  Get().step_code = code;
}

void SetCurrentCodes(std::string_view test_code, std::string_view step_code) {
  std::lock_guard lock(Get().mutex);
  Get().test_code = test_code;
  Get().step_code = step_code;
}

std::string CurrentCodes() {
  std::lock_guard lock(Get().mutex);
  return Get().test_code + Get().step_code;
}

int CurrentVersionNumber() {
  std::lock_guard lock(Get().mutex);
  return Get().version;
}

void SetCurrentVersionNumber(int number) {
  std::lock_guard lock(Get().mutex);
  Get().version = number;
}

void ResetAgentStateForTesting() {
  std::lock_guard lock(Get().mutex);
  Get().test_code = "00";
  Get().step_code = "00";
  Get().version = 0;
}

}  // namespace zorvi::agent
