// zorvi-delay-relay: holds every packet routed into a TUN device for a fixed time, then sends it
// on (see delay_relay.h); packets that an impairment rule takes (link_rules.h) are lost, delayed,
// swapped and logged as the rule says instead (impaired_link.h, link_log.h). A program of the
// peer tests, run inside the router namespace of a routed path; it needs CAP_NET_ADMIN there to
// create its device.
//
//   zorvi-delay-relay --device NAME --delay-us N [--limit-bytes N]
//                     [--client-net A.B.C.D/LEN --log FILE --rule SPEC [--rule SPEC ...]]
//
// Prints "ready NAME" once the device exists (the caller then brings it up and routes into it)
// and runs until SIGTERM or SIGINT, then records what it still holds, and prints its counts.
// The log is flushed whenever the relay waits, so it is whole for every packet that has left.
// Exit 2 on bad arguments, 1 when the device or the log cannot be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tests/peers/delay_relay.h"
#include "tests/peers/impaired_link.h"
#include "tests/peers/link_log.h"
#include "tests/peers/link_rules.h"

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
  std::fprintf(stderr,
               "usage: zorvi-delay-relay --device NAME --delay-us N [--limit-bytes N]\n"
               "         [--client-net A.B.C.D/LEN --log FILE --rule SPEC ...]\n");
  return 2;
}

// "10.77.1.0/24" into a network and mask in host order.
bool ParseNetwork(const std::string& text, uint32_t* network, uint32_t* mask) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  in_addr a{};
  long long length = 0;
  if (inet_pton(AF_INET, text.substr(0, slash).c_str(), &a) != 1 ||
      !ParseNumber(text.c_str() + slash + 1, 0, 32, &length)) {
    return false;
  }
  *mask = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
  *network = ntohl(a.s_addr) & *mask;
  return true;
}

void WriteRecords(FILE* log, std::vector<zorvi::peers::LinkRecord> records, bool* dirty) {
  if (log == nullptr || records.empty()) return;
  for (const zorvi::peers::LinkRecord& r : records) {
    std::fprintf(log, "%s\n", zorvi::peers::FormatLinkRecord(r).c_str());
  }
  *dirty = true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string device;
  long long delay_us = -1;
  long long limit = 64LL * 1024 * 1024;
  std::vector<zorvi::peers::LinkRule> rules;
  std::string log_path;
  uint32_t client_network = 0;
  uint32_t client_mask = 0;
  bool client_net_given = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--device") {
      device = argv[i + 1];
    } else if (key == "--delay-us") {
      if (!ParseNumber(argv[i + 1], 0, 10000000, &delay_us)) return Usage();
    } else if (key == "--limit-bytes") {
      if (!ParseNumber(argv[i + 1], 65536, 1LL << 32, &limit)) return Usage();
    } else if (key == "--rule") {
      zorvi::peers::LinkRule rule;
      std::string error;
      if (!zorvi::peers::ParseLinkRule(argv[i + 1], &rule, &error)) {
        std::fprintf(stderr, "zorvi-delay-relay: %s\n", error.c_str());
        return Usage();
      }
      rules.push_back(rule);
    } else if (key == "--log") {
      log_path = argv[i + 1];
    } else if (key == "--client-net") {
      if (!ParseNetwork(argv[i + 1], &client_network, &client_mask)) return Usage();
      client_net_given = true;
    } else {
      return Usage();
    }
  }
  if (argc % 2 != 1 || device.empty() || device.size() >= IFNAMSIZ || delay_us < 0) {
    return Usage();
  }
  // Rules need to know which way a packet goes, and their log is the reason for having them.
  if (!rules.empty() && (!client_net_given || log_path.empty())) return Usage();
  FILE* log = nullptr;
  if (!log_path.empty()) {
    log = std::fopen(log_path.c_str(), "w");
    if (log == nullptr) {
      std::fprintf(stderr, "zorvi-delay-relay: %s: %s\n", log_path.c_str(), std::strerror(errno));
      return 1;
    }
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
  zorvi::peers::ImpairedLink link(rules, client_network, client_mask, static_cast<size_t>(limit));
  static uint8_t buffer[65536];
  unsigned long long relayed = 0;
  unsigned long long ttl_raised = 0;
  unsigned long long impaired = 0;
  bool dirty = false;
  while (g_stop == 0) {
    int64_t now = NowNs();
    while (const std::vector<uint8_t>* packet = queue.PopDue(now)) {
      // A write the stack refuses (no buffer) is a loss, as on a real link.
      if (write(fd, packet->data(), packet->size()) > 0) ++relayed;
    }
    // Each impaired packet's departure is taken just before it is written: the log's times are
    // the link's, not those of the round that found it due.
    while (const std::vector<uint8_t>* packet = link.PopDue(NowNs())) {
      if (write(fd, packet->data(), packet->size()) > 0) ++relayed;
    }
    WriteRecords(log, link.TakeRecords(), &dirty);
    if (dirty) {
      std::fflush(log);
      dirty = false;
    }
    now = NowNs();
    int64_t wait_ns = queue.NanosUntilDue(now);
    const int64_t link_wait_ns = link.NanosUntilDue(now);
    if (link_wait_ns >= 0 && (wait_ns < 0 || link_wait_ns < wait_ns)) wait_ns = link_wait_ns;
    timespec timeout{wait_ns / 1000000000, static_cast<long>(wait_ns % 1000000000)};
    pollfd p{fd, POLLIN, 0};
    if (ppoll(&p, 1, wait_ns < 0 ? nullptr : &timeout, nullptr) < 0 && errno != EINTR) break;
    now = NowNs();
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      if (zorvi::peers::AddOneToTtl(buffer, static_cast<size_t>(n))) ++ttl_raised;
      if (link.Push(buffer, static_cast<size_t>(n), now)) {
        ++impaired;
      } else {
        queue.Push(buffer, static_cast<size_t>(n), now);
      }
    }
    WriteRecords(log, link.TakeRecords(), &dirty);
  }
  const size_t still_held = queue.packets() + link.packets();
  link.Close();
  WriteRecords(log, link.TakeRecords(), &dirty);
  if (log != nullptr) std::fclose(log);
  std::printf(
      "relayed %llu packets (TTL raised on %llu, %llu under a rule), dropped %llu, %zu still "
      "held\n",
      relayed, ttl_raised, impaired, static_cast<unsigned long long>(queue.dropped()), still_held);
  close(fd);
  return 0;
}
