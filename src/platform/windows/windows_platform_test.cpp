// The Windows services against the system (Wine's, in the build's tests): each case checks what
// the agent relies on, with loopback only.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/file_output.h"
#include "platform/host_identity.h"
#include "platform/icmp_echo.h"
#include "platform/name_lookup.h"
#include "platform/notice.h"
#include "platform/process_stop.h"
#include "platform/route_interface.h"
#include "platform/service_control.h"
#include "platform/service_notify.h"
#include "platform/single_instance.h"
#include "platform/socket_startup.h"
#include "platform/stream.h"
#include "platform/system_info.h"
#include "platform/systemctl.h"
#include "platform/terminal.h"
#include "platform/wake_event.h"

namespace zorvi::platform {
namespace {

// WinSock is started before any test (socket_api_test.cpp's too) runs, as the agent does at
// its start.
const int kSocketsStarted = SocketLibraryStartup(2, 2);

// Appends the process id to the stem, so that names of locks, services and files differ between
// test processes running at once. For example, stem "zorvi-lock-" in process 4120 gives
// "zorvi-lock-4120".
std::string Unique(const char* stem) {
  return std::string(stem) + std::to_string(GetCurrentProcessId());
}

// First checks that the timer capabilities are sane. Then a 60 ms sleep, measured with the
// millisecond timer, must land between 50 and 5000 ms. The unsigned subtraction stays correct even
// if the counter wraps during the sleep.
TEST(WindowsClockTest, MillisecondTimerAtOneMillisecondAndMovingWithSleep) {
  TimerCaps caps{};
  ASSERT_TRUE(TimeGetDevCaps(&caps));
  EXPECT_GE(caps.period_min, 1u);
  EXPECT_GE(caps.period_max, caps.period_min);
  EXPECT_TRUE(TimeBeginPeriod(1));
  const uint32_t before = TimeGetTime();
  const int64_t seconds_before = NowSeconds();
  SleepMs(60);
  const uint32_t slept = TimeGetTime() - before;
  EXPECT_GE(slept, 50u);
  EXPECT_LT(slept, 5000u);
  EXPECT_GE(NowSeconds(), seconds_before);
  // The test expects 1 to 1000, so zero is not allowed even exactly on a second's boundary.
  const uint32_t to_next = MsToNextSecond();
  EXPECT_GE(to_next, 1u);
  EXPECT_LE(to_next, 1000u);
}

TEST(WindowsSingleInstanceTest, SecondHolderRefusedUntilTheFirstLetsGo) {
  // The same checks run on two kinds of path: one with a leading '@', which leaves no file to
  // delete, and a .lock file in TEMP, or in the working directory when TEMP is unset.
  for (const std::string& path :
       {"@" + Unique("zorvi-test-"), std::string(std::getenv("TEMP") ? std::getenv("TEMP") : ".") +
                                         "\\" + Unique("zorvi-lock-") + ".lock"}) {
    SCOPED_TRACE(path);
    {
      SingleInstanceLock first(path);
      ASSERT_TRUE(first.held());
      // A second holder is refused while the first is alive, even within the same process.
      SingleInstanceLock second(path);
      EXPECT_FALSE(second.held());
    }
    {
      // Once the first block's locks are destroyed, the path can be held again, so destruction
      // releases the lock.
      SingleInstanceLock again(path);
      EXPECT_TRUE(again.held());
    }
    if (path[0] != '@') DeleteFileA(path.c_str());
  }
}

TEST(WindowsHostIdentityTest, ProgramDirectoryHoldsTheProgramAndTheVariableWins) {
  // The override is cleared first so that ProgramDirectory comes from the executable. The
  // executable path must then start with that directory and name an existing file.
  _putenv_s("ZORVI_PROGRAM_DIR", "");
  const std::string dir = ProgramDirectory();
  const std::string exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.rfind(dir, 0), 0u) << exe << " not in " << dir;
  EXPECT_NE(GetFileAttributesA(exe.c_str()), INVALID_FILE_ATTRIBUTES);
  // Trailing backslashes are dropped: the value C:\agents\one followed by two backslashes comes
  // back with none.
  _putenv_s("ZORVI_PROGRAM_DIR", "C:\\agents\\one\\\\");
  EXPECT_EQ(ProgramDirectory(), "C:\\agents\\one");
  // Reset so that later tests see the executable's own directory.
  _putenv_s("ZORVI_PROGRAM_DIR", "");
  EXPECT_FALSE(HostName().empty());
}

TEST(WindowsSocketTest, StreamOverLoopbackCarriesBytesAndCloseEndsABlockedRead) {
  // Requires the start-up done at static initialisation to have returned 0, because every raw
  // socket call below needs it.
  ASSERT_EQ(kSocketsStarted, 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // Binding to port 0 picks a free port, and getsockname reads it back into address so the client
  // connects to it.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  SOCKET server = accept(listener, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);
  closesocket(listener);

  FdStream a(client);
  FdStream b(server);
  char buffer[16] = {};
  // A zero timeout polls: with nothing sent, the read returns 0 rather than waiting.
  EXPECT_EQ(b.Read(buffer, sizeof(buffer), 0), 0) << "nothing sent yet";
  ASSERT_EQ(a.Write("zorvi", 5, 1000), 5);
  ASSERT_EQ(b.Read(buffer, sizeof(buffer), 5000), 5);
  EXPECT_EQ(std::string(buffer, 5), "zorvi");

  int blocked_read = 0;
  // The reader blocks with a 30 s limit. Closing the stream from this thread after 100 ms must end
  // its read with -1 long before that.
  std::thread reader([&] { blocked_read = b.Read(buffer, sizeof(buffer), 30000); });
  SleepMs(100);
  b.Close();
  reader.join();
  EXPECT_EQ(blocked_read, -1);
  // The peer sees the close as -1, not as 0.
  EXPECT_EQ(a.Read(buffer, sizeof(buffer), 5000), -1) << "the peer's close ends the stream";
}

TEST(WindowsNameLookupTest, LiteralGivesItselfBack) {
  const auto found = LookUpAddresses("127.0.0.1");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].family, IpAddress::Family::kIpv4);
  EXPECT_EQ(found[0].v4(), 0x7f000001u);
  // An empty name gives no addresses rather than an error.
  EXPECT_TRUE(LookUpAddresses("").empty());
}

TEST(WindowsIcmpEchoTest, LoopbackAnswersAnEcho) {
  std::string error;
  auto echo = OpenSystemIcmpEcho(&error);
  ASSERT_NE(echo, nullptr) << error;
  const std::array<uint8_t, 32> payload{};
  const IcmpEchoResult r = echo->Echo(0x7f000001, 64, payload, 4000);
  ASSERT_TRUE(r.replied);
  EXPECT_EQ(r.status, kIcmpStatusEchoReply);
  EXPECT_EQ(r.address, 0x7f000001u);
  // A cancelled handle ends later probes at once, without a reply.
  echo->Cancel();
  EXPECT_FALSE(echo->Echo(0x7f000001, 64, payload, 4000).replied);
}

TEST(WindowsRouteTest, BestRouteNamesAnInterfaceThatTheEntryQueryKnows) {
  int index = 0;
  std::string name;
  ASSERT_TRUE(GetBestRouteInterface(0x7f000001, &index, &name));
  EXPECT_GT(index, 0);
  EXPECT_FALSE(name.empty());
  int type = 0;
  // Windows routes loopback through its loopback pseudo-interface; Wine through the host's
  // first interface: either way, a known type.
  ASSERT_TRUE(GetInterfaceType(name, &type)) << name;
  EXPECT_TRUE(type == kIfTypeLoopback || type == kIfTypeEthernet || type == kIfTypeWireless ||
              type == kIfTypeOther)
      << type;
  // Only an Ethernet-like interface has a hardware address (loopback has none).
  std::array<uint8_t, 6> mac{};
  // The hardware-address lookup must succeed exactly when the reported type is Ethernet or
  // wireless, so the expectation follows whatever type the system gave.
  EXPECT_EQ(GetInterfaceHardwareAddress(name, &mac),
            type == kIfTypeEthernet || type == kIfTypeWireless);
  EXPECT_FALSE(GetInterfaceType("no-such-interface", &type));
}

TEST(WindowsServiceTest, NotStartedByTheManagerAndNoSuchServiceToRemove) {
  // This process is not started by the service manager, so readiness notification fails. The
  // process-unique name ensures no such service is installed.
  EXPECT_FALSE(ServiceManagerListens());
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  std::string console;
  ServiceControlSettings settings = DefaultServiceControl(Unique("Zorvi test "));
  settings.console = [&console](std::string_view text) { console += text; };
  ServiceController controller(settings);
  EXPECT_FALSE(controller.IsServiceInstalled());
  EXPECT_NE(controller.UninstallService(), 0);
  // The refusal reaches the console callback with the display name in it, and UninstallService
  // returns nonzero.
  EXPECT_EQ(console, "Uninstall service: " + settings.display_name + " service not found\n");
}

TEST(WindowsCommandTest, RunsAProgramAndCollectsItsOutput) {
  const CommandResult r = RunCommand("cmd.exe", {"/c", "echo zorvi"}, 30000);
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.exit_code, 0);
  // Only the first five characters are compared, since echo's output ends with a line end.
  EXPECT_EQ(r.output.substr(0, 5), "zorvi");
  // A program that cannot be started gives ran false rather than an exit code.
  EXPECT_FALSE(RunCommand("no-such-program-zorvi.exe", {}, 1000).ran);
}

TEST(WindowsProcessStopTest, RequestEndsTheWait) {
  // The stop is blocked before the helper thread starts, as the service's own run does. The wait
  // must return once the helper requests the stop 50 ms later.
  BlockProcessStop();
  std::thread requester([] {
    SleepMs(50);
    RequestProcessStop();
  });
  WaitForProcessStop();  // a missing wake-up hangs here until ctest's time limit
  requester.join();
}

TEST(WindowsTerminalTest, WaitEndsOnTheWakeEventOrTheTime) {
  WakeEvent wake;
  ASSERT_TRUE(wake.valid());
  // With no signal, a 60 ms wait times out with kNothing.
  EXPECT_EQ(WaitForInput(-1, wake.handle(), 60), InputWait::kNothing);
  wake.Signal();
  wake.Signal();
  // Two Signals queue two bytes, and a single wait reports kWoken.
  EXPECT_EQ(WaitForInput(-1, wake.handle(), 5000), InputWait::kWoken);
  wake.Clear();
  // One Clear drains every queued byte, so a zero-time wait afterwards finds nothing.
  EXPECT_EQ(WaitForInput(-1, wake.handle(), 0), InputWait::kNothing) << "two signals are one";
}

TEST(WindowsSystemTest, NamesTheSystemAndWritesFiles) {
  EXPECT_EQ(CurrentProcessId(), GetCurrentProcessId());
  const auto system = OperatingSystemName();
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(system->name, "Windows");
  EXPECT_FALSE(system->release.empty());

  const std::string path = std::string(std::getenv("TEMP") ? std::getenv("TEMP") : ".") + "\\" +
                           Unique("zorvi-output-") + ".bin";
  {
    UniqueFd file = CreateFileForWriting(path);
    ASSERT_TRUE(file.valid());
    // The five bytes include a newline and an embedded NUL, which a length-by-string or text-mode
    // write would change.
    ASSERT_TRUE(WriteFileBytes(file.get(), "a\nb\0c", 5));
  }
  // The inner block has already closed the file, so the reader sees every written byte.
  std::ifstream in(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  EXPECT_EQ(written, std::string("a\nb\0c", 5)) << "bytes as given, no line-end translation";
  DeleteFileA(path.c_str());
}

TEST(WindowsNoticeTest, WindowShowsAndHidesItselfAfterThreeSeconds) {
  const uint32_t shown_at = TimeGetTime();
  auto notice = ShowNotice();
  ASSERT_NE(notice, nullptr);
  if (!notice->showing()) GTEST_SKIP() << "no window could be made here (Wine without a display)";
  while (notice->showing() && TimeGetTime() - shown_at < 10000) SleepMs(20);
  EXPECT_FALSE(notice->showing());
  // The notice must have been shown at least kNoticeShowMs, less 100 ms of tolerance for timer
  // steps.
  EXPECT_GE(TimeGetTime() - shown_at, static_cast<uint32_t>(kNoticeShowMs) - 100);
  notice.reset();  // takes the window down and joins its thread
}

}  // namespace
}  // namespace zorvi::platform
