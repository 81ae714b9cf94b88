// The VoIP test's upstream pacing on loopback: how late each packet leaves after its due time
// (the agent's own record, to 10 µs), and how far plimsek-server's kernel arrival times lie
// behind the sender's grid — for each rate asked for — next to irtt's send-timer error (its
// own mean, standard deviation and maximum) from a run of irtt made by bench/voip_bench.sh.
//
//   voip_bench [--seconds S] [--rates 50,500,1000] [--irtt irtt.json] [--interval-ms 20]
//
// Everything runs on 127.0.0.1: an in-process plimsek-server with its VoIP ports and the
// engine's VoIP test (1 line, 160-byte packets, no SIP, no RTT), both streams at once as in a
// real test. Exits 0 when every rate meets the goal (mean ≤ 0.2 ms, p99 ≤ 1 ms), else 1.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine_config.h"
#include "engine/engine_log.h"
#include "engine/owned_handle.h"
#include "engine/voip/voip_engine.h"
#include "testserver/server.h"

namespace {

using zorvi::engine::TestHandle;
using OwnedVoipTest = zorvi::engine::OwnedHandle<TestHandle, zorvi::engine::DestroyVoipTest>;

struct Figures {
  double mean_us = -1;
  int64_t p99_us = -1;
  int64_t max_us = -1;
  int64_t packets = 0;
};

std::string Ms(double us) {
  if (us < 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f", us / 1000.0);
  return text;
}

// irtt's own timer error: its mean, standard deviation and maximum (irtt reports no
// percentiles), and its packet count.
Figures IrttFigures(const std::string& path, double* stddev_us) {
  Figures f;
  std::ifstream in(path);
  if (!in) return f;
  const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object() || !j.contains("stats")) return f;
  const nlohmann::json& timer = j["stats"]["timer_error"];
  f.mean_us = timer.value("mean", 0.0) / 1000.0;
  f.max_us = timer.value("max", int64_t{0}) / 1000;
  *stddev_us = timer.value("stddev", 0.0) / 1000.0;
  f.packets = j["stats"].value("packets_sent", int64_t{0});
  return f;
}

bool RunRate(int rate, int seconds, Figures* send, Figures* spread) {
  zorvi::testserver::ServerSettings s;
  s.port = 0;
  s.quiet = true;
  s.voip.upload_listen = 0;
  s.voip.download_listen = 0;
  zorvi::testserver::Server server(s);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "voip_bench: server: %s\n", error.c_str());
    return false;
  }
  const std::string text = "127.0.0.1:" + std::to_string(server.http_port());
  OwnedVoipTest test;
  if (zorvi::engine::CreateVoipTest(test.Receive(), "bench", text.c_str(), "", 160, seconds, rate,
                                    50, 1, 0, 0, 0, 0, -1) != 0) {
    return false;
  }
  zorvi::engine::SetVoipTestRttCount(test.get(), 0);
  zorvi::engine::StartVoipTest(test.get(), 1);
  zorvi::engine::VoipCounts c;
  zorvi::engine::GetVoipCounts(test.get(), &c);
  send->mean_us = c.send_late_mean_us;
  send->p99_us = c.send_late_p99_us;
  send->max_us = c.send_late_max_us;
  send->packets = c.sent_packets;
  const auto a = server.voip_services().upload()->last_spread();
  spread->mean_us = a.mean_us;
  spread->p99_us = a.p99_us;
  spread->max_us = a.max_us;
  spread->packets = static_cast<int64_t>(a.packets);
  server.Stop();
  return send->packets > 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  int64_t interval_ms = 20;  // shown with the irtt line
  std::vector<int> rates = {50, 500, 1000};
  std::string irtt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--seconds") {
      seconds = std::clamp(std::atoi(value.c_str()), 1, 3600);
    } else if (key == "--rates") {
      rates.clear();
      std::stringstream in(value);
      std::string item;
      while (std::getline(in, item, ','))
        rates.push_back(std::clamp(std::atoi(item.c_str()), 1, 10000));
    } else if (key == "--irtt") {
      irtt = value;
    } else if (key == "--interval-ms") {
      interval_ms = std::clamp(std::atoi(value.c_str()), 1, 1000);
    }
  }
  zorvi::engine::SetConfigDirectory(nullptr);
  zorvi::engine::LogInit(1 << 20);
  std::printf("%-22s %8s | %-27s | %-27s\n", "", "", "send - due (ms)", "arrival spread (ms)");
  std::printf("%-22s %8s | %8s %8s %8s | %8s %8s %8s\n", "", "packets", "mean", "p99", "max",
              "mean", "p99", "max");
  bool goal = true;
  for (int rate : rates) {
    Figures send, spread;
    if (!RunRate(rate, seconds, &send, &spread)) {
      std::printf("zorvi %5d pps         failed\n", rate);
      goal = false;
      continue;
    }
    std::printf("zorvi %5d pps         %8lld | %8s %8s %8s | %8s %8s %8s\n", rate,
                static_cast<long long>(send.packets), Ms(send.mean_us).c_str(),
                Ms(static_cast<double>(send.p99_us)).c_str(),
                Ms(static_cast<double>(send.max_us)).c_str(), Ms(spread.mean_us).c_str(),
                Ms(static_cast<double>(spread.p99_us)).c_str(),
                Ms(static_cast<double>(spread.max_us)).c_str());
    goal = goal && send.mean_us <= 200 && send.p99_us <= 1000;
  }
  if (!irtt.empty()) {
    double stddev = -1;
    const Figures f = IrttFigures(irtt, &stddev);
    std::printf(
        "irtt  %3lld ms, 172 B     %8lld | %8s %8s %8s | (its timer error; the middle "
        "column is its stddev, irtt gives no p99)\n",
        static_cast<long long>(interval_ms), static_cast<long long>(f.packets),
        Ms(f.mean_us).c_str(), Ms(stddev).c_str(), Ms(static_cast<double>(f.max_us)).c_str());
  }
  std::printf("goal (mean <= 0.2 ms, p99 <= 1 ms): %s\n", goal ? "met" : "missed");
  return goal ? 0 : 1;
}
