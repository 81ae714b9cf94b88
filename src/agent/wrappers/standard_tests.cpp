/*
 * Fills the agent's test registry with each built-in wrapper, pairing the page's "testtype" word
 * and a two-digit code with a lambda that builds that wrapper from the page's request.
 */
#include "agent/wrappers/standard_tests.h"

#include <memory>

#include "agent/wrappers/capacity_wrapper.h"
#include "agent/wrappers/dhcp_wrapper.h"
#include "agent/wrappers/efficiency_wrapper.h"
#include "agent/wrappers/firewall_wrapper.h"
#include "agent/wrappers/route_wrapper.h"
#include "agent/wrappers/speed_wrapper.h"
#include "agent/wrappers/voip_wrapper.h"

namespace zorvi::agent::wrappers {

// Each call of a factory lambda makes a new wrapper with make_unique, so the registry receives
// ownership of a new object for every request it builds.
void RegisterStandardTests(TestRegistry* registry) {
  // Page "testtype" values in the order they are looked up, each with its two-digit code.
  registry->Register("voip", "01",
                     [](const TestRequest& r) { return std::make_unique<CVoIPTest>(r); });
  registry->Register("speed", "02",
                     [](const TestRequest& r) { return std::make_unique<CSpeedTest>(r); });
  // Firewall's "12" comes before route's "03": the codes are labels and do not follow the
  // registration order.
  registry->Register("firewall", "12",
                     [](const TestRequest& r) { return std::make_unique<CFirewallTest>(r); });
  registry->Register("route", "03",
                     [](const TestRequest& r) { return std::make_unique<CRouteTest>(r); });
  registry->Register("efficiency", "16",
                     [](const TestRequest& r) { return std::make_unique<CEfficiencyTest>(r); });
  registry->Register("dhcp", "17",
                     [](const TestRequest& r) { return std::make_unique<CDhcpTest>(r); });
  registry->Register("capacity", "07",
                     [](const TestRequest& r) { return std::make_unique<CCapacityTest>(r); });
}

}  // namespace zorvi::agent::wrappers
