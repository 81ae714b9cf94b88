/*
 * Tests ServiceArguments' filtering and RunMaintenance against a temporary unit directory and a
 * fake systemctl, so no real service is touched. The fixture's Run parses the arguments into
 * settings, then passes the same arguments to RunMaintenance. It clears the captured console text
 * first, so each check sees only that run's messages. The recorded systemctl verbs are never
 * cleared and build up across runs.
 */
#include "host/service_mode.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/service_unit.h"
#include "testing/temp_dir.h"

namespace zorvi::host {
namespace {

TEST(ServiceModeTest, ArgumentsWithoutProgramAndKeywords) {
  const char* argv[] = {"/usr/bin/zorvi", "-p40000",   "INSTALL",
                        "managed",        "reinstall", "--update-host=127.0.0.1:8080",
                        "Uninstall"};
  // Keywords are dropped in any case and position, along with the program; the remaining options
  // keep their order.
  EXPECT_EQ(ServiceArguments(7, argv),
            (std::vector<std::string>{"-p40000", "managed", "--update-host=127.0.0.1:8080"}));
}

// The maintenance runs against systemd's units and a recorded systemctl. Windows has neither:
// its service control manager is the one way there (platform/windows/service_control.cpp), and
// windows_service_tests takes the service through install, start, stop and removal.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    // The fixture needs systemd units and systemctl, so every test using it is skipped on Windows.
    GTEST_SKIP() << "systemd units and systemctl: Linux only (Windows: windows_service_tests)";
#endif
  }
  platform::ServiceControlSettings Control() {
    platform::ServiceControlSettings c;
    c.display_name = kServiceName;
    c.unit_directory = dir_.path();
    c.packaged_unit_directory = packaged_directory_;
    // Records only the verb, the first argument. Every call reports that it ran with exit code 0,
    // and "is-active" answers "inactive".
    c.systemctl = [this](const std::vector<std::string>& arguments) {
      calls_.push_back(arguments[0]);
      platform::CommandResult r;
      r.ran = true;
      r.exit_code = 0;
      if (arguments[0] == "is-active") r.output = "inactive\n";
      return r;
    };
    // Console messages are appended here; Run clears this before each maintenance run.
    c.console = [this](std::string_view text) { out_ += text; };
    return c;
  }
  int Run(std::vector<const char*> args) {
    AgentSettings s;
    // The settings decide which actions run, and the same args then supply the service's
    // arguments.
    ParseArguments(static_cast<int>(args.size()), args.data(), &s);
    out_.clear();
    return RunMaintenance(s, static_cast<int>(args.size()), args.data(), Control());
  }

  testing::TempDir dir_;
  // Empty unless a test places a packaged unit; only the second test sets it.
  std::string packaged_directory_;
  std::vector<std::string> calls_;
  std::string out_;
};

TEST_F(MaintenanceTest, InstallUninstallReinstall) {
  // The unit written into the temporary directory carries the option, so the option ends its
  // ExecStart line.
  EXPECT_EQ(Run({"zorvi", "install", "-p40000"}), 0);
  EXPECT_EQ(out_, "Halvorn Zorvinex (Zorvi) service installed OK\n");
  EXPECT_NE(testing::ReadFileBytes(dir_.File("zorvi.service")).find(" -p40000\n"),
            std::string::npos);

  // The unit from the first install is still there, so install refuses with exit 1.
  EXPECT_EQ(Run({"zorvi", "install"}), 1);
  EXPECT_EQ(out_, "This service is aleady installed\n");

  // Reinstall uninstalls and then installs, so the new port replaces the old one in the unit.
  EXPECT_EQ(Run({"zorvi", "reinstall", "-p40010"}), 0);
  EXPECT_EQ(out_,
            "Uninstall service: service deleted\nHalvorn Zorvinex (Zorvi) service installed OK\n");
  EXPECT_NE(testing::ReadFileBytes(dir_.File("zorvi.service")).find(" -p40010\n"),
            std::string::npos);

  EXPECT_EQ(Run({"zorvi", "uninstall"}), 0);
  EXPECT_EQ(out_, "Uninstall service: service deleted\n");
  // With nothing left to remove, uninstall fails with exit 1 and says the service was not found.
  EXPECT_EQ(Run({"zorvi", "uninstall"}), 1);
  EXPECT_EQ(out_, "Uninstall service: Halvorn Zorvinex (Zorvi) service not found\n");

  // reinstall of what is not there: not found, then installed.
  EXPECT_EQ(Run({"zorvi", "reinstall"}), 0);
  EXPECT_EQ(out_,
            "Uninstall service: Halvorn Zorvinex (Zorvi) service not found\nHalvorn Zorvinex "
            "(Zorvi) service installed OK\n");
}

// With the Debian package's unit on the machine, install and uninstall manage that unit, and
// an option given to install is in force once it returns (the service was restarted).
TEST_F(MaintenanceTest, ThePackagedUnitIsManagedNotDuplicated) {
  const std::string packaged = dir_.File("packaged");
  ASSERT_TRUE(std::filesystem::create_directory(packaged));
  // The packaged unit lives in its own directory and needs only a minimal body to be found.
  ASSERT_TRUE(testing::WriteFileBytes(packaged + "/zorvi.service", "[Service]\n"));
  packaged_directory_ = packaged;

  EXPECT_EQ(Run({"zorvi", "install", "-p40000"}), 0);
  EXPECT_EQ(out_, "Halvorn Zorvinex (Zorvi) service uses the packaged unit " + packaged +
                      "/zorvi.service\nHalvorn Zorvinex (Zorvi) service installed OK\n");
  // No unit of its own is written; a drop-in overrides ExecStart with this program's path and the
  // given option.
  EXPECT_FALSE(testing::FileExists(dir_.File("zorvi.service")));
  EXPECT_NE(testing::ReadFileBytes(dir_.File("zorvi.service.d/zorvi-install.conf"))
                .find("ExecStart=" + platform::ExecutablePath() + " -p40000\n"),
            std::string::npos);
  // The last systemctl verb is a restart, which is what puts the new option in force before
  // install returns.
  EXPECT_EQ(calls_.back(), "restart");

  EXPECT_EQ(Run({"zorvi", "uninstall"}), 0);
  EXPECT_EQ(out_, "Uninstall service: Halvorn Zorvinex (Zorvi) service stopped; its unit " +
                      packaged + "/zorvi.service stays with the zorvi package\n");
  // Uninstall removes the drop-in but leaves the packaged unit in place.
  EXPECT_FALSE(testing::FileExists(dir_.File("zorvi.service.d/zorvi-install.conf")));
}

}  // namespace
}  // namespace zorvi::host
