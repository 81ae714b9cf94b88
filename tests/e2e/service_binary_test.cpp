// The zorvi program as a service: install, uninstall and reinstall against a stand-in
// systemctl on PATH (no service manager runs here), the unit they write as systemd-analyze
// reads it, and the notify protocol of a run under the service manager (READY=1 once both
// listeners answer, STOPPING=1 on SIGTERM, the exit within five seconds); and, where systemd
// runs the machine, a real install and uninstall.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/unique_fd.h"
#include "testing/temp_dir.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/child_process.h"

namespace zorvi::e2e {
namespace {

const std::string kZorvi = ZORVI_BINARY;
constexpr const char* kInstalled = "Halvorn Zorvinex (Zorvi) service installed OK\n";

// A systemctl that records its arguments, one call a line, and answers is-active with the
// word in the file "state" (inactive when it is missing).
constexpr const char* kStandIn =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "echo \"$*\" >> \"$dir/calls\"\n"
    "if [ \"$1\" = is-active ]; then\n"
    "  if [ -f \"$dir/state\" ]; then cat \"$dir/state\"; else echo inactive; fi\n"
    "  exit 3\n"
    "fi\n"
    "exit 0\n";

class ServiceBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::WriteFileBytes(bin_.File("systemctl"), kStandIn));
    ASSERT_EQ(chmod(bin_.File("systemctl").c_str(), 0755), 0);
  }
  // Runs zorvi with args and the stand-in first on PATH; the exit code.
  int Maintain(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {kZorvi};
    argv.insert(argv.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    ChildProcess p(kZorvi, argv,
                   {{"PATH", bin_.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                    {"ZORVI_UNIT_DIR", units_.path()},
                    {"ZORVI_PROGRAM_DIR", dir_.path()},
                    {"ZORVI_LOCK_FILE", dir_.File("zorvi.lock")}},
                   dir_.path());
    const int code = p.Wait(30000);
    *out = p.out();
    return code;
  }
  std::string Calls() {
    std::string calls = testing::ReadFileBytes(bin_.File("calls"));
    unlink(bin_.File("calls").c_str());
    return calls;
  }
  std::string Unit() const { return testing::ReadFileBytes(units_.File("zorvi.service")); }

  testing::TempDir bin_;
  testing::TempDir units_;
  testing::TempDir dir_;
};

TEST_F(ServiceBinaryTest, InstallUninstallReinstall) {
  const int port = FreePortPair();
  const std::string p = "-p" + std::to_string(port);
  std::string out;
  EXPECT_EQ(Maintain({"install", p}, &out), 0);
  EXPECT_EQ(out, kInstalled);
  EXPECT_EQ(Calls(), "daemon-reload\nenable zorvi.service\nstart zorvi.service\n");
  EXPECT_NE(Unit().find("ExecStart=" + kZorvi + " " + p + "\n"), std::string::npos) << Unit();
  PageConnection page;
  EXPECT_FALSE(page.Connect("ws://127.0.0.1:" + std::to_string(port) + "/"))
      << "a maintenance run never starts the agent";

  EXPECT_EQ(Maintain({"INSTALL", p}, &out), 1);
  EXPECT_EQ(out, "This service is aleady installed\n");
  EXPECT_EQ(Calls(), "");

  EXPECT_EQ(Maintain({"reinstall", "-p40100"}, &out), 0);
  EXPECT_EQ(out, std::string("Uninstall service: service deleted\n") + kInstalled);
  EXPECT_NE(Unit().find("ExecStart=" + kZorvi + " -p40100\n"), std::string::npos) << Unit();
  Calls();

  ASSERT_TRUE(testing::WriteFileBytes(bin_.File("state"), "active\n"));
  // The service stops between the first and the second question.
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    testing::WriteFileBytes(bin_.File("state"), "inactive\n");
  });
  EXPECT_EQ(Maintain({"uninstall"}, &out), 0);
  stopper.join();
  EXPECT_EQ(out.rfind("Stopping service...\n", 0), 0u) << out;
  EXPECT_NE(out.find("Uninstall service: service deleted\n"), std::string::npos) << out;
  EXPECT_EQ(Unit(), "");

  EXPECT_EQ(Maintain({"uninstall"}, &out), 1);
  EXPECT_EQ(out, "Uninstall service: Halvorn Zorvinex (Zorvi) service not found\n");
}

TEST_F(ServiceBinaryTest, UnitPassesSystemdAnalyzeVerify) {
  if (system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  std::string out;
  ASSERT_EQ(Maintain({"install", "-p40000", "managed", "--update-host=127.0.0.1:8080"}, &out), 0);
  // verify wants the unit under its own name and the program it runs to exist.
  const std::string command = "SYSTEMD_LOG_COLOR=0 systemd-analyze verify --man=no " +
                              units_.File("zorvi.service") + " > " + dir_.File("verify") + " 2>&1";
  const int status = system(command.c_str());
  const std::string said = testing::ReadFileBytes(dir_.File("verify"));
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said.find("zorvi.service:"), std::string::npos) << said;
}

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    fd_.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    bound_ = fd_.valid() &&
             bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  bool bound() const { return bound_; }
  std::optional<std::string> Next(int timeout_ms) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = recv(fd_.get(), buffer, sizeof(buffer), 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  platform::UniqueFd fd_;
  bool bound_ = false;
};

TEST_F(ServiceBinaryTest, NotifyProtocolUnderTheServiceManager) {
  NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.bound());
  const int port = FreePortPair();
  ChildProcess agent(kZorvi, {kZorvi, "-p" + std::to_string(port)},
                     {{"NOTIFY_SOCKET", dir_.File("notify")},
                      {"ZORVI_PROGRAM_DIR", dir_.path()},
                      {"ZORVI_LOCK_FILE", dir_.File("zorvi.lock")}},
                     dir_.path());
  const std::optional<std::string> ready = manager.Next(10000);
  ASSERT_TRUE(ready.has_value()) << "no READY=1";
  EXPECT_EQ(ready->rfind("READY=1\n", 0), 0u) << *ready;
  // Ready means both listeners answer now, without waiting.
  PageConnection plain;
  PageConnection secure;
  EXPECT_TRUE(plain.Connect("ws://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_TRUE(secure.Connect("wss://127.0.0.1:" + std::to_string(port + 2) + "/"));
  EXPECT_TRUE(plain.SendRequest(99, 0));
  EXPECT_EQ(plain.Next(5000), "%%0101000999010200005.46");

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  const std::optional<std::string> stopping = manager.Next(5000);
  ASSERT_TRUE(stopping.has_value()) << "no STOPPING=1";
  EXPECT_EQ(*stopping, "STOPPING=1");
  EXPECT_EQ(agent.Wait(10000), 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  EXPECT_EQ(agent.out(), "") << "no notice under the service manager";
  const std::string log = testing::ReadFileBytes(dir_.File("log.txt"));
  EXPECT_NE(log.find("Service Main\n"), std::string::npos) << log;
}

// A start that fails under the service manager says so: an allow-list entry in the settings
// file that is no origin stops the agent at start, and the manager reads the failure (systemd
// shows ERRNO= and STATUS= in the unit's status) instead of waiting for a READY that never
// comes.
TEST_F(ServiceBinaryTest, AFailedStartTellsTheServiceManager) {
  NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.bound());
  ASSERT_TRUE(testing::WriteFileBytes(dir_.File("zorvi.conf"), "allow-origin = not-an-origin\n"));
  ChildProcess agent(kZorvi, {kZorvi, "-p" + std::to_string(FreePortPair())},
                     {{"NOTIFY_SOCKET", dir_.File("notify")},
                      {"ZORVI_PROGRAM_DIR", dir_.path()},
                      {"ZORVI_LOCK_FILE", dir_.File("zorvi.lock")}},
                     dir_.path());
  const std::optional<std::string> failed = manager.Next(20000);
  ASSERT_TRUE(failed.has_value()) << "nothing told to the service manager";
  EXPECT_EQ(*failed, "ERRNO=1\nSTATUS=Failed to start the Test agent");
  EXPECT_NE(agent.Wait(10000), 0);
  // What follows is the stop, never a READY.
  for (std::optional<std::string> next = manager.Next(200); next; next = manager.Next(200)) {
    EXPECT_EQ(next->find("READY=1"), std::string::npos) << *next;
  }
}

// The real service manager, where systemd runs this machine and the test runs as root: the
// unit installed for this build's program starts the agent, and uninstall takes it away.
TEST_F(ServiceBinaryTest, UnderTheRealServiceManager) {
  if (access("/run/systemd/system", F_OK) != 0) {
    GTEST_SKIP() << "systemd is not the service manager here (no /run/systemd/system)";
  }
  if (geteuid() != 0) GTEST_SKIP() << "installs a system unit: needs root";
  if (access("/etc/systemd/system/zorvi.service", F_OK) == 0) {
    GTEST_SKIP() << "a zorvi service is already installed on this machine";
  }
  const int port = FreePortPair();
  ChildProcess install(kZorvi, {kZorvi, "install", "-p" + std::to_string(port)},
                       {{"ZORVI_PROGRAM_DIR", dir_.path()}}, dir_.path());
  ASSERT_EQ(install.Wait(60000), 0) << install.err();
  EXPECT_EQ(install.out(), kInstalled);
  PageConnection page;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    answered = page.Connect("ws://127.0.0.1:" + std::to_string(port) + "/");
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(answered) << "the service did not start listening";
  ChildProcess uninstall(kZorvi, {kZorvi, "uninstall"}, {{"ZORVI_PROGRAM_DIR", dir_.path()}},
                         dir_.path());
  EXPECT_EQ(uninstall.Wait(60000), 0) << uninstall.err();
  EXPECT_NE(uninstall.out().find("Uninstall service: service deleted\n"), std::string::npos)
      << uninstall.out();
  EXPECT_NE(access("/etc/systemd/system/zorvi.service", F_OK), 0);
}

}  // namespace
}  // namespace zorvi::e2e
