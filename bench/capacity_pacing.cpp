// Pacing precision of the capacity test's upstream sender, on loopback.
//
// For each packet rate (default 1000, 10000 and 50000 packets per second) an in-process
// plimsek-server allows exactly that rate (100-byte packets), and one upstream capacity test
// runs against it: its first stream reaches the limit, and its final stream runs 4 s at the rate.
// The final stream's send trace gives the due-time error of every packet (send time minus due
// time, microseconds: mean, 99th percentile, largest); plimsek-server's log line for that stream
// gives the gaps between arrivals as it saw them (mean, standard deviation, 99th percentile). One
// Markdown table on standard output.
//
//   capacity_pacing [rate ...]
//
// Traffic stays on 127.0.0.1; each test ends by itself (a 2 s and a 4 s stream).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "engine/capacity/capacity_context.h"
#include "engine/capacity/capacity_engine.h"
#include "engine/engine_log.h"
#include "engine/status_codes.h"
#include "testserver/server.h"

namespace {

constexpr int kPacketSize = 100;

struct Figures {
  int rate = 0;
  size_t packets = 0;
  double mean_us = 0;
  double p99_us = 0;
  double max_us = 0;
  int32_t kbps = 0;
  std::string server_line;
};

Figures Measure(int rate) {
  using namespace zorvi;
  Figures f;
  f.rate = rate;
  std::mutex mutex;
  std::vector<std::string> lines;
  testserver::ServerSettings s;
  s.port = 0;
  s.capacity.listen = 0;
  s.capacity_max_pps = static_cast<uint32_t>(rate);
  s.capacity_max_bandwidth = static_cast<uint32_t>(rate) * kPacketSize;
  s.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  testserver::Server server(s);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "capacity_pacing: %s\n", error.c_str());
    std::exit(1);
  }
  const std::string text = "127.0.0.1:" + std::to_string(server.http_port());
  engine::LogInit(1 << 20);
  engine::TestHandle h = nullptr;
  // Started above the limit, the search reaches it with its first stream.
  engine::CreateCapacityTest(1, &h, text.c_str(), kPacketSize, rate * kPacketSize * 8 / 1000 * 2, 0,
                             0, 0);
  engine::CapacitySendTrace trace;
  engine::SetCapacityTestSendTraceForTesting(h, &trace);
  engine::StartCapacityTest(h, 1);
  int32_t status = 0;
  engine::GetCapacityTestStatus(h, &status);
  engine::GetCapacityTestResults(h, &f.kbps, nullptr, nullptr, nullptr);
  engine::DestroyCapacityTest(h);
  server.Stop();
  if (status != engine::kStatusComplete) {
    std::fprintf(stderr, "capacity_pacing: the test at %d pps ended with status %d\n", rate,
                 status);
  }
  std::vector<double> errors;
  for (size_t i = 0; i < trace.sent_us.size(); ++i) {
    if (trace.sent_us[i] == 0 && i != 0) break;  // not sent
    errors.push_back(static_cast<double>(trace.sent_us[i] - trace.due_us[i]));
  }
  f.packets = errors.size();
  if (!errors.empty()) {
    double sum = 0;
    for (double e : errors) sum += e;
    f.mean_us = sum / static_cast<double>(errors.size());
    std::sort(errors.begin(), errors.end());
    f.p99_us = errors[std::min(errors.size() - 1, errors.size() * 99 / 100)];
    f.max_us = errors.back();
  }
  std::lock_guard lock(mutex);
  for (const std::string& line : lines) {
    if (line.find("UDP upstream 200") != std::string::npos &&
        line.find(", final") != std::string::npos) {
      f.server_line = line.substr(line.find("gaps"));
      if (!f.server_line.empty() && f.server_line.back() == ')') f.server_line.pop_back();
    }
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> rates;
  for (int i = 1; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
  if (rates.empty()) rates = {1000, 10000, 50000};
  std::vector<Figures> all;
  for (int rate : rates) {
    if (rate < 1 || rate > 200000) continue;
    std::fprintf(stderr, "capacity_pacing: %d packets per second (a 2 s and a 4 s stream)\n", rate);
    all.push_back(Measure(rate));
  }
  std::printf(
      "\nUpstream pacing on loopback, %d-byte packets, final stream of 4 s\n"
      "due-time error = send time - due time (n / rate after the stream began), microseconds;\n"
      "gaps between arrivals as plimsek-server saw them\n\n"
      "| packets/s | packets sent | error mean us | error p99 us | error max us | measured Kbps "
      "| server: gaps |\n|---:|---:|---:|---:|---:|---:|---|\n",
      kPacketSize);
  for (const Figures& f : all) {
    std::printf("| %d | %zu | %.1f | %.1f | %.1f | %d | %s |\n", f.rate, f.packets, f.mean_us,
                f.p99_us, f.max_us, f.kbps, f.server_line.c_str());
  }
  return 0;
}
