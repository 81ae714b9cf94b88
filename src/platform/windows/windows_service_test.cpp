// The service's life cycle through the service control manager (Wine's, in the build's tests):
// this program installs itself as a service, the manager starts it with the install word's
// arguments, it reports running, and the uninstall stops and removes it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/process_stop.h"
#include "platform/service_control.h"
#include "platform/service_notify.h"
#include "platform/service_unit.h"

namespace zorvi::platform {
namespace {

constexpr const char* kServeWord = "--serve-as-service";

// What the service does: what the agent's service run does, without the agent.
int Serve() {
  if (!ServiceManagerListens()) return 3;
  BlockProcessStop();
  NotifyServiceManager("READY=1");
  WaitForProcessStop();
  NotifyServiceManager("STOPPING=1");
  return 0;
}

DWORD ServiceState(const std::string& name) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return 0;
  SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  const bool known = service != nullptr && QueryServiceStatus(service, &status);
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return known ? status.dwCurrentState : 0;
}

TEST(WindowsServiceLifeTest, InstalledStartedRunningStoppedAndRemoved) {
  const std::string name = "Zorvi test service " + std::to_string(GetCurrentProcessId());
  std::string console;
  ServiceControlSettings settings = DefaultServiceControl(name);
  settings.console = [&console](std::string_view text) { console += text; };
  ServiceController controller(settings);
  ASSERT_FALSE(controller.IsServiceInstalled());

  ASSERT_EQ(controller.InstallService(ExecutablePath(), {kServeWord}), 0) << console;
  EXPECT_EQ(console, name + " service installed OK\n");
  EXPECT_TRUE(controller.IsServiceInstalled());
  // Running once the program reported READY (start-pending until then).
  DWORD state = 0;
  for (int i = 0; i < 200 && (state = ServiceState(name)) != SERVICE_RUNNING; ++i) SleepMs(100);
  EXPECT_EQ(state, static_cast<DWORD>(SERVICE_RUNNING));

  console.clear();
  EXPECT_EQ(controller.UninstallService(), 0) << console;
  EXPECT_NE(console.find("Uninstall service: service deleted\n"), std::string::npos) << console;
  EXPECT_FALSE(controller.IsServiceInstalled());
}

}  // namespace
}  // namespace zorvi::platform

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], zorvi::platform::kServeWord) == 0) {
    return zorvi::platform::Serve();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
