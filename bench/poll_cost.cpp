// What the agent's run sequence costs by itself: it polls its test every 2 ms for as long as
// the test runs. This program sleeps in the same rounds (platform::SleepMs) for the given
// time and prints the CPU seconds it used, so that bench/speed_bench.sh can show how much of
// the agent's CPU per test is this poll rather than the transfer.
//
//   poll_cost <round ms> <seconds>    prints "<cpu seconds> <rounds>"
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: poll_cost <round ms> <seconds>\n");
    return 2;
  }
  const long round_ms = std::strtol(argv[1], nullptr, 10);
  const long seconds = std::strtol(argv[2], nullptr, 10);
  if (round_ms < 1 || round_ms > 1000 || seconds < 1 || seconds > 600) {
    std::fprintf(stderr, "poll_cost: round 1-1000 ms, 1-600 seconds\n");
    return 2;
  }
  const uint32_t start = zorvi::platform::TimeGetTime();
  long rounds = 0;
  while (zorvi::platform::TimeGetTime() - start < static_cast<uint32_t>(seconds * 1000)) {
    zorvi::platform::SleepMs(static_cast<uint32_t>(round_ms));
    ++rounds;
  }
  timespec cpu{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  std::printf("%.4f %ld\n", static_cast<double>(cpu.tv_sec) + cpu.tv_nsec / 1e9, rounds);
  return 0;
}
