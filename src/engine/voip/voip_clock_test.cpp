#include "engine/voip/voip_clock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace zorvi::engine {
namespace {

int Policy() {
  int policy = -1;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  return policy;
}

// On a thread of its own, so that the test's main thread keeps its scheduling whatever happens.
TEST(VoipClock, PacingPriorityIsRealTimeWhenAllowedAndGoesBackAfterwards) {
  std::thread([] {
    const int before = Policy();
    ASSERT_EQ(before, SCHED_OTHER);
    const bool raised = RaisePacingPriority();
    if (geteuid() == 0) {
      EXPECT_TRUE(raised) << "root may always ask for it";
    }
    EXPECT_EQ(Policy(), raised ? SCHED_FIFO : SCHED_OTHER);
    RestorePacingPriority();
    EXPECT_EQ(Policy(), SCHED_OTHER);
  }).join();
}

}  // namespace
}  // namespace zorvi::engine
