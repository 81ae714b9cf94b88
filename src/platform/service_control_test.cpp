/*
 * Tests ServiceController against an in-memory systemctl, a temporary unit directory and a fake
 * clock, checking the exact console and error words, the sequence of systemctl calls, the files
 * left behind and the time slept while waiting for a stop. ServiceControlTest builds controllers
 * in system or user scope; PackagedServiceControlTest adds a directory holding a package's unit,
 * so install goes through a drop-in and uninstall leaves that unit.
 */
#include "platform/service_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace zorvi::platform {
namespace {

using Calls = std::vector<std::string>;
// The display name appears verbatim in every console line checked below.
constexpr const char* kName = "Halvorn Zorvinex (Zorvi)";

// A service manager in memory: records every systemctl call, answers is-active from a queue of
// states (the last one repeats) and fails the calls it is told to fail.
class FakeSystemctl {
 public:
  SystemctlRunner Runner() {
    return [this](const std::vector<std::string>& arguments) {
      std::string call;
      // A call is recorded as its arguments joined by single spaces: {"enable", "zorvi.service"}
      // becomes "enable zorvi.service".
      for (const std::string& a : arguments) call += (call.empty() ? "" : " ") + a;
      calls.push_back(call);
      CommandResult r;
      // missing models a systemctl that cannot be run: ran stays false and nothing else is filled
      // in.
      r.ran = !missing;
      if (!r.ran) return r;
      // Failure is chosen by subcommand alone, so failing {"enable"} fails every enable call with
      // exit status 1.
      r.exit_code = failing.count(arguments[0]) != 0 ? 1 : 0;
      // Each is-active call takes the front state, but the last one stays, so {"active"} answers
      // active forever; an empty queue answers empty output.
      if (arguments[0] == "is-active") {
        r.output = states.empty() ? "" : states.front() + "\n";
        if (states.size() > 1) states.pop_front();
      }
      return r;
    };
  }

  Calls calls;
  // Starts inactive, so an uninstall right after install finds the service stopped at the first
  // query.
  std::deque<std::string> states = {"inactive"};
  std::set<std::string> failing;
  bool missing = false;
};

class ServiceControlTest : public ::testing::Test {
 protected:
  // Each controller gets its own runner and sinks, but all of them write into this fixture's
  // members, so several controllers share one fake.
  ServiceController Controller(ServiceScope scope = ServiceScope::kSystem) {
    ServiceControlSettings s;
    s.display_name = kName;
    s.scope = scope;
    s.unit_directory = units_;
    s.systemctl = systemctl_.Runner();
    s.console = [this](std::string_view text) { out_ += text; };
    s.errors = [this](std::string_view text) { err_ += text; };
    return ServiceController(s);
  }
  std::string Unit() const { return testing::ReadFileBytes(units_ + "/zorvi.service"); }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(units_)) {
      names.push_back(e.path().filename());
    }
    return names;
  }

  testing::TempDir dir_;
  // Initialised after dir_ by declaration order; a test may point it elsewhere before calling
  // Controller.
  std::string units_ = dir_.path();
  FakeSystemctl systemctl_;
  std::string out_;
  std::string err_;
  // The stop waits are measured through slept_ms on this fake clock.
  testing::ScopedFakeClock clock_;
};

TEST_F(ServiceControlTest, InstallWritesEnablesAndStarts) {
  ServiceController c = Controller();
  EXPECT_FALSE(c.IsServiceInstalled());
  EXPECT_EQ(c.InstallService("/usr/bin/zorvi", {"-p40000", "managed"}), 0);
  EXPECT_EQ(out_, "Halvorn Zorvinex (Zorvi) service installed OK\n");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(systemctl_.calls,
            (Calls{"daemon-reload", "enable zorvi.service", "start zorvi.service"}));
  EXPECT_TRUE(c.IsServiceInstalled());
  EXPECT_NE(Unit().find("\nExecStart=/usr/bin/zorvi -p40000 managed\n"), std::string::npos);
  // rfind at position 0 checks that the unit begins with the marker comment.
  EXPECT_EQ(Unit().rfind("# Written by \"zorvi install\"", 0), 0u);
  struct stat info {};
  ASSERT_EQ(stat((units_ + "/zorvi.service").c_str(), &info), 0);
  // The unit is readable by all and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Only the unit may be in the directory: no temporary file remains.
  EXPECT_EQ(Files(), std::vector<std::string>{"zorvi.service"}) << "no temporary file is left";
}

TEST_F(ServiceControlTest, InstallIntoAUserDirectoryThatDoesNotExistYet) {
  // Install succeeds although none of these directories exist yet.
  units_ = dir_.File("config/systemd/user");
  ServiceController c = Controller(ServiceScope::kUser);
  EXPECT_EQ(c.InstallService("/usr/bin/zorvi", {}), 0);
  EXPECT_NE(Unit().find("WantedBy=default.target\n"), std::string::npos);
}

// The service manager refuses the unit: nothing is left behind, and the error is told.
TEST_F(ServiceControlTest, RefusedEnableLeavesNothing) {
  systemctl_.failing = {"enable"};
  ServiceController c = Controller();
  EXPECT_EQ(c.InstallService("/usr/bin/zorvi", {}), 1);
  EXPECT_EQ(out_, "Halvorn Zorvinex (Zorvi) service failed to install. Error 1\n");
  EXPECT_EQ(err_,
            "zorvi: systemctl enable zorvi.service: exit status 1; the unit was removed again\n");
  EXPECT_FALSE(c.IsServiceInstalled());
  EXPECT_TRUE(Files().empty());
  // The second daemon-reload follows the removal of the refused unit; start is never called.
  EXPECT_EQ(systemctl_.calls, (Calls{"daemon-reload", "enable zorvi.service", "daemon-reload"}));
}

TEST_F(ServiceControlTest, NoSystemctlIsAnInstallFailure) {
  systemctl_.missing = true;
  ServiceController c = Controller();
  // ENOENT is 2 on Linux, hence Error 2 in the console line.
  EXPECT_EQ(c.InstallService("/usr/bin/zorvi", {}), ENOENT);
  EXPECT_EQ(out_, "Halvorn Zorvinex (Zorvi) service failed to install. Error 2\n");
  EXPECT_TRUE(Files().empty());
}

TEST_F(ServiceControlTest, UnwritableDirectoryChangesNothing) {
  units_ = dir_.File("no/such/directory");
  ServiceController c = Controller();
  // Here ENOENT comes from writing the file, before any systemctl call.
  EXPECT_EQ(c.InstallService("/usr/bin/zorvi", {}), ENOENT);
  EXPECT_EQ(out_, "Halvorn Zorvinex (Zorvi) service failed to install. Error 2\n");
  EXPECT_EQ(err_, "zorvi: cannot write " + units_ + "/zorvi.service: No such file or directory\n");
  EXPECT_TRUE(systemctl_.calls.empty()) << "the service manager is not bothered";
}

TEST_F(ServiceControlTest, ArgumentWithALineBreakIsRefused) {
  ServiceController c = Controller();
  // An argument with a line break gives EINVAL, 22, and no file is written.
  EXPECT_EQ(c.InstallService("/usr/bin/zorvi", {"-p1\nx"}), EINVAL);
  EXPECT_EQ(out_, "Halvorn Zorvinex (Zorvi) service failed to install. Error 22\n");
  EXPECT_TRUE(Files().empty());
}

TEST_F(ServiceControlTest, FailedStartStillInstalls) {
  systemctl_.failing = {"start"};
  ServiceController c = Controller();
  // A failed start still returns 0: the start failure only goes to the error sink.
  EXPECT_EQ(c.InstallService("/usr/bin/zorvi", {}), 0);
  EXPECT_EQ(out_, "Halvorn Zorvinex (Zorvi) service installed OK\n");
  EXPECT_EQ(err_,
            "zorvi: systemctl start zorvi.service: exit status 1; the service is installed but "
            "not running\n");
}

TEST_F(ServiceControlTest, UninstallStopsWaitsAndRemoves) {
  ServiceController c = Controller();
  ASSERT_EQ(c.InstallService("/usr/bin/zorvi", {}), 0);
  systemctl_.calls.clear();
  // Trace: show-environment probes the manager, then stop --no-block; is-active answers active
  // (print, 1 s), deactivating (print, 1 s), inactive (stopped), so two prints and 2000 ms.
  systemctl_.states = {"active", "deactivating", "inactive"};
  out_.clear();
  const uint64_t slept = clock_->slept_ms();
  EXPECT_EQ(c.UninstallService(), 0);
  EXPECT_EQ(out_, "Stopping service...\nStopping service...\nUninstall service: service deleted\n");
  EXPECT_EQ(clock_->slept_ms() - slept, 2000u) << "one second after each running answer";
  EXPECT_EQ(systemctl_.calls,
            (Calls{"show-environment", "stop --no-block zorvi.service", "is-active zorvi.service",
                   "is-active zorvi.service", "is-active zorvi.service", "disable zorvi.service",
                   "daemon-reload"}));
  EXPECT_FALSE(c.IsServiceInstalled());
}

TEST_F(ServiceControlTest, AServiceThatNeverStopsStaysAfterTenTries) {
  ServiceController c = Controller();
  ASSERT_EQ(c.InstallService("/usr/bin/zorvi", {}), 0);
  out_.clear();
  // A lone active keeps answering active, so all kStopTries queries are spent: ten prints, 10000
  // ms, result 1, and the unit stays.
  systemctl_.states = {"active"};
  const uint64_t slept = clock_->slept_ms();
  EXPECT_EQ(c.UninstallService(), 1);
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "Stopping service...\n";
  EXPECT_EQ(out_, ten);
  EXPECT_EQ(clock_->slept_ms() - slept, 10000u);
  EXPECT_TRUE(c.IsServiceInstalled());
}

// A try whose status query fails prints nothing and does not wait.
TEST_F(ServiceControlTest, FailedQueriesAreSilent) {
  ServiceController c = Controller();
  ASSERT_EQ(c.InstallService("/usr/bin/zorvi", {}), 0);
  out_.clear();
  // Trace: empty output and unknown add neither a print nor a wait, active prints and waits 1 s,
  // failed counts as stopped; so one print and 1000 ms.
  systemctl_.states = {"", "active", "unknown", "failed"};
  const uint64_t slept = clock_->slept_ms();
  EXPECT_EQ(c.UninstallService(), 0);
  EXPECT_EQ(out_, "Stopping service...\nUninstall service: service deleted\n");
  EXPECT_EQ(clock_->slept_ms() - slept, 1000u);
}

TEST_F(ServiceControlTest, UninstallWhatIsNotThere) {
  ServiceController c = Controller();
  // Without the unit, uninstall returns 1 after only the show-environment probe.
  EXPECT_EQ(c.UninstallService(), 1);
  EXPECT_EQ(out_, "Uninstall service: Halvorn Zorvinex (Zorvi) service not found\n");
  EXPECT_EQ(systemctl_.calls, Calls{"show-environment"});
}

TEST_F(ServiceControlTest, NoServiceManager) {
  ServiceController c = Controller();
  ASSERT_EQ(c.InstallService("/usr/bin/zorvi", {}), 0);
  out_.clear();
  // A failing show-environment gives the SCManager message and result 1, and the unit stays.
  systemctl_.failing = {"show-environment"};
  EXPECT_EQ(c.UninstallService(), 1);
  EXPECT_EQ(out_, "Failed to open SCManager\n");
  EXPECT_TRUE(c.IsServiceInstalled());
}

// The Debian package's unit is there: "zorvi install" keeps it, puts its arguments in a drop-in
// and restarts the service the package had started, so that they take effect.
class PackagedServiceControlTest : public ServiceControlTest {
 protected:
  // The package's directory with a minimal unit is created before each test, inside dir_.
  void SetUp() override {
    ASSERT_EQ(mkdir(packaged_.c_str(), 0755), 0);
    ASSERT_TRUE(testing::WriteFileBytes(packaged_ + "/zorvi.service", "[Service]\n"));
  }
  ServiceController Packaged() {
    ServiceControlSettings s;
    s.display_name = kName;
    // Scope stays at its default, system, the only scope that looks for the package's unit.
    s.unit_directory = units_;
    s.packaged_unit_directory = packaged_;
    s.systemctl = systemctl_.Runner();
    s.console = [this](std::string_view text) { out_ += text; };
    s.errors = [this](std::string_view text) { err_ += text; };
    return ServiceController(s);
  }
  std::string DropIn() const {
    return testing::ReadFileBytes(units_ + "/zorvi.service.d/zorvi-install.conf");
  }
  std::string packaged_ = dir_.File("usr-lib-systemd-system");
};

TEST_F(PackagedServiceControlTest, InstallSetsTheArgumentsInADropInAndRestarts) {
  ServiceController c = Packaged();
  EXPECT_TRUE(c.UsesPackagedUnit());
  EXPECT_EQ(c.InstallService("/usr/bin/zorvi", {"-p40000"}), 0);
  EXPECT_EQ(out_, "Halvorn Zorvinex (Zorvi) service uses the packaged unit " + packaged_ +
                      "/zorvi.service\nHalvorn Zorvinex (Zorvi) service installed OK\n");
  EXPECT_FALSE(c.IsServiceInstalled()) << "no second unit in front of the package's";
  // The empty ExecStart= clears the package's command before the new one is set, as systemd
  // requires for that key in a drop-in.
  EXPECT_NE(DropIn().find("\n[Service]\nExecStart=\nExecStart=/usr/bin/zorvi -p40000\n"),
            std::string::npos)
      << DropIn();
  // restart rather than start, so a service the package already started picks up the arguments.
  EXPECT_EQ(systemctl_.calls,
            (Calls{"daemon-reload", "enable zorvi.service", "restart zorvi.service"}));

  // A new option takes effect at once; no option brings the package's command line back.
  systemctl_.calls.clear();
  EXPECT_EQ(c.InstallService("/usr/bin/zorvi", {"-p40010", "managed"}), 0);
  EXPECT_NE(DropIn().find("ExecStart=/usr/bin/zorvi -p40010 managed\n"), std::string::npos);
  EXPECT_EQ(systemctl_.calls.back(), "restart zorvi.service");
  // With no arguments the drop-in is removed, yet the service is still restarted.
  EXPECT_EQ(c.InstallService("/usr/bin/zorvi", {}), 0);
  EXPECT_FALSE(testing::FileExists(units_ + "/zorvi.service.d/zorvi-install.conf"));
  EXPECT_EQ(systemctl_.calls.back(), "restart zorvi.service");
}

TEST_F(PackagedServiceControlTest, ARefusedEnableTakesTheDropInBack) {
  systemctl_.failing = {"enable"};
  ServiceController c = Packaged();
  // The failed enable's exit status, 1, is returned, and the drop-in is removed again.
  EXPECT_EQ(c.InstallService("/usr/bin/zorvi", {"-p40000"}), 1);
  EXPECT_EQ(
      err_,
      "zorvi: systemctl enable zorvi.service: exit status 1; the drop-in was removed again\n");
  EXPECT_FALSE(testing::FileExists(units_ + "/zorvi.service.d/zorvi-install.conf"));
}

TEST_F(PackagedServiceControlTest, UninstallStopsThePackagedServiceAndSaysSo) {
  ServiceController c = Packaged();
  ASSERT_EQ(c.InstallService("/usr/bin/zorvi", {"-p40000"}), 0);
  out_.clear();
  systemctl_.calls.clear();
  systemctl_.states = {"active", "inactive"};
  EXPECT_EQ(c.UninstallService(), 0);
  EXPECT_EQ(out_,
            "Stopping service...\nUninstall service: Halvorn Zorvinex (Zorvi) service "
            "stopped; its unit " +
                packaged_ + "/zorvi.service stays with the zorvi package\n");
  // The same stop sequence as for a plain unit, but the packaged unit file stays and the drop-in
  // directory goes.
  EXPECT_EQ(systemctl_.calls,
            (Calls{"show-environment", "stop --no-block zorvi.service", "is-active zorvi.service",
                   "is-active zorvi.service", "disable zorvi.service", "daemon-reload"}));
  EXPECT_FALSE(testing::FileExists(units_ + "/zorvi.service.d"));
  EXPECT_TRUE(testing::FileExists(packaged_ + "/zorvi.service"));
}

TEST_F(PackagedServiceControlTest, AUnitOfZorviInstallInFrontOfThePackagesIsItsOwn) {
  // A plain install writes a unit into units_, which hides the package's, so UsesPackagedUnit is
  // false until uninstall removes it.
  ServiceController plain = Controller();
  ASSERT_EQ(plain.InstallService("/opt/zorvi/zorvi", {}), 0);
  ServiceController c = Packaged();
  EXPECT_FALSE(c.UsesPackagedUnit());
  out_.clear();
  systemctl_.states = {"inactive"};
  EXPECT_EQ(c.UninstallService(), 0);
  EXPECT_EQ(out_, "Uninstall service: service deleted\n");
  EXPECT_TRUE(c.UsesPackagedUnit()) << "the package's unit is in charge again";
}

TEST_F(PackagedServiceControlTest, AUserUnitNeverUsesThePackagedOne) {
  // Even with a package directory set, user scope never uses it.
  ServiceControlSettings s;
  s.scope = ServiceScope::kUser;
  s.unit_directory = units_;
  s.packaged_unit_directory = packaged_;
  s.systemctl = systemctl_.Runner();
  EXPECT_FALSE(ServiceController(s).UsesPackagedUnit());
}

}  // namespace
}  // namespace zorvi::platform
