// Load on one plimsek-server: N clients of the engine at once, each its own engine test in
// this process (no agent, no page), one kind per run, every client running `--tests` tests one
// after the other. While they run, the server process (--server-pid) is sampled from /proc.
//
//   server_load --server 127.0.0.1:PORT --server-pid PID --kind speed|capacity|voip
//               --clients N [--tests 3] [--seconds 3] --limit-kbps K
//
// Each client's figure is held against its limit: a speed test's download rate against the
// server's --rate-limit (one paced session each), a capacity test's final downstream stream
// against the server's --capacity-max-bandwidth, a VoIP test's delivered share (both ways)
// against every packet sent. Prints one JSON object: tests completed per second, the figures'
// worst ratios and how many lie within 2 %, the server's CPU share, peak RSS and threads.
// bench/server_load.sh runs it for N = 1, 10, 50 and 200 and prints the table.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/capacity/capacity_engine.h"
#include "engine/engine_config.h"
#include "engine/engine_log.h"
#include "engine/speed/speed_engine.h"
#include "engine/status_codes.h"
#include "engine/voip/voip_engine.h"

namespace {

using namespace zorvi;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string server;
  int server_pid = 0;
  std::string kind = "speed";
  int clients = 1;
  int tests = 3;
  int seconds = 3;
  double limit_kbps = 0;
};

// One test's figure as a share of its limit (1.0: exactly the limit); negative when it failed.
double RunSpeed(const Options& o) {
  engine::TestHandle h = nullptr;
  if (engine::CreateSpeedTest(engine::kSpeedDownload, &h, o.server.c_str(), o.seconds * 1000, 0) !=
      0) {
    return -1;
  }
  engine::SetSpeedSessions(h, 0, 1);
  engine::SetSpeedRttTests(h, 0, 0);
  engine::SetSpeedTransport(h, 0);
  engine::StartSpeedTest(h, 1);
  int32_t status = 0;
  int32_t kbps = 0;
  int32_t qos = 0;
  engine::GetSpeedTestStatus(h, &status);
  const int got = engine::GetSpeedBandwidth(h, &kbps, &qos);
  engine::DestroySpeedTest(h);
  if (status != engine::kStatusComplete || got != 0) return -1;
  return kbps / o.limit_kbps;
}

double RunCapacity(const Options& o) {
  engine::TestHandle h = nullptr;
  // Started above the limit, the search reaches it with its first stream.
  if (engine::CreateCapacityTest(0, &h, o.server.c_str(), 1200,
                                 static_cast<int32_t>(o.limit_kbps * 2), 0, 0, 0) != 0) {
    return -1;
  }
  engine::StartCapacityTest(h, 1);
  int32_t status = 0;
  int32_t kbps = 0;
  engine::GetCapacityTestStatus(h, &status);
  engine::GetCapacityTestResults(h, &kbps, nullptr, nullptr, nullptr);
  engine::DestroyCapacityTest(h);
  if (status != engine::kStatusComplete || kbps <= 0) return -1;
  return kbps / o.limit_kbps;
}

double RunVoip(const Options& o) {
  engine::TestHandle h = nullptr;
  if (engine::CreateVoipTest(&h, "load", o.server.c_str(), "", 160, o.seconds, 50, 50, 1, 0, 0, 0,
                             0, 0) != 0) {
    return -1;
  }
  engine::SetVoipTestRttCount(h, 0);
  engine::StartVoipTest(h, 1);
  int32_t status = 0;
  int32_t order = 0;
  int32_t up_loss = 0;
  int32_t down_loss = 0;
  int32_t discards = 0;
  engine::GetVoipTestStatus(h, &status);
  const int up = engine::GetVoipUpStats(h, &order, &up_loss, &discards);
  const int down = engine::GetVoipDownStats(h, &order, &down_loss, &discards);
  engine::DestroyVoipTest(h);
  if (status != engine::kStatusComplete || up != 0 || down != 0) return -1;
  // Loss in hundredths of a per cent: the share delivered in the worse direction.
  return 1.0 - std::max(up_loss, down_loss) / 10000.0;
}

struct Sample {
  double cpu_seconds = 0;
  long rss_kb = 0;
  int threads = 0;
};

Sample ReadProcess(int pid) {
  Sample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) {
        stime = std::stoull(field);
        break;
      }
    }
    s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app("N engine clients at once against one plimsek-server", "server_load");
  app.add_option("--server", o.server, "the server, HOST:PORT")->required();
  app.add_option("--server-pid", o.server_pid, "the server's process, sampled from /proc");
  app.add_option("--kind", o.kind, "speed, capacity or voip")
      ->check(CLI::IsMember({"speed", "capacity", "voip"}));
  app.add_option("--clients", o.clients, "clients at once")->check(CLI::Range(1, 1000));
  app.add_option("--tests", o.tests, "tests each client runs, one after the other")
      ->check(CLI::Range(1, 100));
  app.add_option("--seconds", o.seconds, "each test's length")->check(CLI::Range(1, 60));
  app.add_option("--limit-kbps", o.limit_kbps, "the limit each figure is held against (Kbps)");
  CLI11_PARSE(app, argc, argv);
  if (o.kind != "voip" && o.limit_kbps <= 0) {
    std::fprintf(stderr, "server_load: --limit-kbps is needed for %s\n", o.kind.c_str());
    return 2;
  }
  // The engine's settings file would otherwise be written into whatever directory this runs in
  // (the source tree, from bench/server_load.sh); the built-in defaults are what a test uses.
  engine::SetConfigDirectory(nullptr);
  engine::LogInit(1 << 20);

  std::mutex mutex;
  std::vector<double> ratios;
  std::atomic<bool> running{true};
  Sample peak;
  const Sample before = o.server_pid > 0 ? ReadProcess(o.server_pid) : Sample{};
  std::thread sampler([&] {
    while (running.load()) {
      if (o.server_pid > 0) {
        const Sample now = ReadProcess(o.server_pid);
        std::lock_guard lock(mutex);
        peak.rss_kb = std::max(peak.rss_kb, now.rss_kb);
        peak.threads = std::max(peak.threads, now.threads);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto start = Clock::now();
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < o.clients; ++c) {
      clients.emplace_back([&] {
        for (int t = 0; t < o.tests; ++t) {
          const double r = o.kind == "speed"      ? RunSpeed(o)
                           : o.kind == "capacity" ? RunCapacity(o)
                                                  : RunVoip(o);
          std::lock_guard lock(mutex);
          ratios.push_back(r);
        }
      });
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  running = false;
  sampler.join();
  const Sample after = o.server_pid > 0 ? ReadProcess(o.server_pid) : Sample{};

  int completed = 0;
  int within = 0;
  double lowest = 1e9;
  double highest = 0;
  for (double r : ratios) {
    if (r < 0) continue;
    ++completed;
    lowest = std::min(lowest, r);
    highest = std::max(highest, r);
    if (r >= 0.98 && r <= 1.02) ++within;
  }
  nlohmann::json out = {
      {"kind", o.kind},
      {"clients", o.clients},
      {"tests", static_cast<int>(ratios.size())},
      {"completed", completed},
      {"tests_per_second", completed / wall},
      {"wall_seconds", wall},
      {"lowest_ratio", completed > 0 ? lowest : 0.0},
      {"highest_ratio", highest},
      {"within_2_percent", within},
      {"server_cpu_percent", 100.0 * (after.cpu_seconds - before.cpu_seconds) / wall},
      {"server_rss_mb", peak.rss_kb / 1024.0},
      {"server_threads", peak.threads},
      {"server_threads_per_client", static_cast<double>(peak.threads) / o.clients},
  };
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
