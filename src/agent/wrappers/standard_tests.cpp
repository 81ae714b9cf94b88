#include "agent/wrappers/standard_tests.h"

namespace zorvi::agent::wrappers {

void RegisterStandardTests(TestRegistry* /*registry*/) {
  // Each test family registers its wrapper here as it is built ("voip" "01", "capacity" "07",
  // "speed" "02", "firewall" "12", "dhcp" "17", "route" "03", "efficiency" "16").
}

}  // namespace zorvi::agent::wrappers
