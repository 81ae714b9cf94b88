// The firewall test's page parameters: the "testports" grammar and everything built on it.
//
// Invariants: reading never fails but by answering false; every block read counts as many
// ports as the engine would test (0..65535); the progress fields name a port in 1..65535 while
// ports are left, and "&blk=comp" appears at most once per count; the percent stays in 0..100.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/wrappers/firewall_params.h"
#include "agent/wrappers/firewall_progress.h"
#include "fuzz_check.h"

using zorvi::agent::wrappers::FirewallBlock;
using zorvi::agent::wrappers::FirewallParams;
using zorvi::agent::wrappers::FirewallProgress;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FirewallParams params;
  std::string bad;
  (void)zorvi::agent::wrappers::ReadFirewallParams(text, &params, &bad);

  std::vector<FirewallBlock> blocks;
  std::string why;
  if (!zorvi::agent::wrappers::ParseTestPorts(text, &blocks, &why)) return 0;
  FirewallProgress progress;
  int64_t total = 0;
  for (const FirewallBlock& b : blocks) {
    const int32_t n = zorvi::agent::wrappers::ProbedPortCount(b);
    FUZZ_CHECK(n >= 0 && n <= 65535);
    total += n;
    progress.AddBlock(b);
  }
  FUZZ_CHECK(progress.total_ports() == total);
  const int64_t step = total / 50 + 1;
  for (int64_t done = 0; done <= total && done <= INT32_MAX; done += step) {
    const std::string fields = progress.ResultFields(static_cast<int32_t>(done), 0);
    FUZZ_CHECK(fields.rfind("po=", 0) == 0);
    if (done < total) {
      const std::string info = progress.PortInfo(done);
      const int port = std::stoi(info);
      FUZZ_CHECK(port >= 1 && port <= 65535);
      FUZZ_CHECK(fields.find("&info=" + info + "&tpp=") != std::string::npos);
    }
    const int percent = progress.Percent(done);
    FUZZ_CHECK(percent >= 0 && percent <= 100);
    FUZZ_CHECK(percent < 100 || done == total);
  }
  return 0;
}
