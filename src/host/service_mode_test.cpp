#include "host/service_mode.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace zorvi::host {
namespace {

TEST(ServiceModeTest, ArgumentsWithoutProgramAndKeywords) {
  const char* argv[] = {"/usr/bin/zorvi", "-p40000",   "INSTALL",
                        "managed",        "reinstall", "--update-host=127.0.0.1:8080",
                        "Uninstall"};
  EXPECT_EQ(ServiceArguments(7, argv),
            (std::vector<std::string>{"-p40000", "managed", "--update-host=127.0.0.1:8080"}));
}

class MaintenanceTest : public ::testing::Test {
 protected:
  platform::ServiceControlSettings Control() {
    platform::ServiceControlSettings c;
    c.display_name = kServiceName;
    c.unit_directory = dir_.path();
    c.systemctl = [this](const std::vector<std::string>& arguments) {
      calls_.push_back(arguments[0]);
      platform::CommandResult r;
      r.ran = true;
      r.exit_code = 0;
      if (arguments[0] == "is-active") r.output = "inactive\n";
      return r;
    };
    c.console = [this](std::string_view text) { out_ += text; };
    return c;
  }
  int Run(std::vector<const char*> args) {
    AgentSettings s;
    ParseArguments(static_cast<int>(args.size()), args.data(), &s);
    out_.clear();
    return RunMaintenance(s, static_cast<int>(args.size()), args.data(), Control());
  }

  testing::TempDir dir_;
  std::vector<std::string> calls_;
  std::string out_;
};

TEST_F(MaintenanceTest, InstallUninstallReinstall) {
  EXPECT_EQ(Run({"zorvi", "install", "-p40000"}), 0);
  EXPECT_EQ(out_, "Halvorn Zorvinex (Zorvi) service installed OK\n");
  EXPECT_NE(testing::ReadFileBytes(dir_.File("zorvi.service")).find(" -p40000\n"),
            std::string::npos);

  EXPECT_EQ(Run({"zorvi", "install"}), 1);
  EXPECT_EQ(out_, "This service is aleady installed\n");

  EXPECT_EQ(Run({"zorvi", "reinstall", "-p40010"}), 0);
  EXPECT_EQ(out_,
            "Uninstall service: service deleted\nHalvorn Zorvinex (Zorvi) service installed OK\n");
  EXPECT_NE(testing::ReadFileBytes(dir_.File("zorvi.service")).find(" -p40010\n"),
            std::string::npos);

  EXPECT_EQ(Run({"zorvi", "uninstall"}), 0);
  EXPECT_EQ(out_, "Uninstall service: service deleted\n");
  EXPECT_EQ(Run({"zorvi", "uninstall"}), 1);
  EXPECT_EQ(out_, "Uninstall service: Halvorn Zorvinex (Zorvi) service not found\n");

  // reinstall of what is not there: not found, then installed.
  EXPECT_EQ(Run({"zorvi", "reinstall"}), 0);
  EXPECT_EQ(out_,
            "Uninstall service: Halvorn Zorvinex (Zorvi) service not found\nHalvorn Zorvinex "
            "(Zorvi) service installed OK\n");
}

}  // namespace
}  // namespace zorvi::host
