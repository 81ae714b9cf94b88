// zorvi-delay-relay: holds every packet routed into a TUN device for a fixed time, then sends it
// on (see delay_relay.h). A program of the peer tests, run inside the router namespace of a
// routed path; it needs CAP_NET_ADMIN there to create its device.
//
//   zorvi-delay-relay --device NAME --delay-us N [--limit-bytes N]
//
// Prints "ready NAME" once the device exists (the caller then brings it up and routes into it)
// and runs until SIGTERM or SIGINT, then prints its counts. Exit 2 on bad arguments, 1 when the
// device cannot be made.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tests/peers/delay_relay.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) {
  g_stop = 1;
}

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool ParseNumber(const char* text, long long lowest, long long highest, long long* out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lowest || v > highest) return false;
  *out = v;
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: zorvi-delay-relay --device NAME --delay-us N [--limit-bytes N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string device;
  long long delay_us = -1;
  long long limit = 64LL * 1024 * 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--device") {
      device = argv[i + 1];
    } else if (key == "--delay-us") {
      if (!ParseNumber(argv[i + 1], 0, 10000000, &delay_us)) return Usage();
    } else if (key == "--limit-bytes") {
      if (!ParseNumber(argv[i + 1], 65536, 1LL << 32, &limit)) return Usage();
    } else {
      return Usage();
    }
  }
  if (argc % 2 != 1 || device.empty() || device.size() >= IFNAMSIZ || delay_us < 0) {
    return Usage();
  }

  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "zorvi-delay-relay: /dev/net/tun: %s\n", std::strerror(errno));
    return 1;
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    std::fprintf(stderr, "zorvi-delay-relay: TUNSETIFF %s: %s\n", device.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // The relay stands for a link: a busy machine must not hold a packet back by tens of
  // milliseconds before the relay gets to run. It needs little processor time, and waits in
  // ppoll whenever there is nothing to do.
  sched_param realtime{};
  realtime.sched_priority = 10;
  const char* priority = "realtime";
  if (sched_setscheduler(0, SCHED_FIFO, &realtime) != 0) {
    priority = setpriority(PRIO_PROCESS, 0, -20) == 0 ? "nice -20" : "normal";
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;  // no SA_RESTART: the wait below returns at once
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::printf("ready %s (%s priority)\n", device.c_str(), priority);
  std::fflush(stdout);

  zorvi::peers::DelayQueue queue(delay_us * 1000, static_cast<size_t>(limit));
  static uint8_t buffer[65536];
  unsigned long long relayed = 0;
  unsigned long long ttl_raised = 0;
  while (g_stop == 0) {
    int64_t now = NowNs();
    while (const std::vector<uint8_t>* packet = queue.PopDue(now)) {
      // A write the stack refuses (no buffer) is a loss, as on a real link.
      if (write(fd, packet->data(), packet->size()) > 0) ++relayed;
    }
    const int64_t wait_ns = queue.NanosUntilDue(now);
    timespec timeout{wait_ns / 1000000000, static_cast<long>(wait_ns % 1000000000)};
    pollfd p{fd, POLLIN, 0};
    if (ppoll(&p, 1, wait_ns < 0 ? nullptr : &timeout, nullptr) < 0 && errno != EINTR) break;
    now = NowNs();
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      if (zorvi::peers::AddOneToTtl(buffer, static_cast<size_t>(n))) ++ttl_raised;
      queue.Push(buffer, static_cast<size_t>(n), now);
    }
  }
  std::printf("relayed %llu packets (TTL raised on %llu), dropped %llu, %zu still held\n", relayed,
              ttl_raised, static_cast<unsigned long long>(queue.dropped()), queue.packets());
  close(fd);
  return 0;
}
