// zorvi-page's reading of the firewall test's messages: progress, the final lists, any message.
//
// Invariants: every port read from a list is 0..65535 and each item is either read or kept as
// unreadable; progress percents are three digits' worth; nothing throws.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "page/cli/firewall_result.h"
#include "page/cli/firewall_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const zorvi::pagecli::FirewallLists lists = zorvi::pagecli::ParseFirewallLists(text);
  for (const auto* ports :
       {&lists.open.tcp, &lists.open.udp, &lists.blocked.tcp, &lists.blocked.udp}) {
    for (int p : *ports) FUZZ_CHECK(p >= 0 && p <= 65535);
    (void)zorvi::pagecli::PortRunsText(*ports);
  }
  if (size >= 3) {
    if (const auto p = zorvi::pagecli::ParseFirewallProgress(std::string_view(text).substr(0, 3),
                                                             std::string_view(text).substr(3))) {
      FUZZ_CHECK(p->percent >= 0 && p->percent <= 999);
    }
  }
  (void)zorvi::pagecli::ClassifyFirewallMessage(text);
  return 0;
}
