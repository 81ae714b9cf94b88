/*
 * Checks the generated unit text line for line against expected strings: the quoting of ExecStart
 * words, the system and user units, the refusal of line breaks, the choice of unit directory from
 * the environment, read-only homes for a program kept in one, the packaged unit compared with the
 * file shipped under packaging, and the drop-in. Every variable a test sets is unset or put back
 * before it ends.
 */
#include "platform/service_unit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace zorvi::platform {
namespace {

// Plain words stay as they are. A space, a quote, a backslash, '%', '$', ';', a tab, an empty word
// or a non-ASCII byte forces double quotes. For example, "100%" becomes "\"100%%\"": the '%' both
// quotes the word and is doubled.
TEST(ServiceUnitTest, QuotesWhatSystemdWouldReadOtherwise) {
  struct Case {
    std::string word;
    std::string quoted;
  } cases[] = {
      {"-p40000", "-p40000"},
      {"managed", "managed"},
      {"--update-host=127.0.0.1:8080", "--update-host=127.0.0.1:8080"},
      {"/usr/bin/zorvi", "/usr/bin/zorvi"},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"100%", "\"100%%\""},    // not a specifier
      {"$HOME", "\"$$HOME\""},  // not a variable
      {";", "\";\""},           // not a command separator
      {"tab\there", "\"tab\\there\""},
      {"", "\"\""},
      {"--allow-origin=https://a.example", "--allow-origin=https://a.example"},
      {"ünï", "\"ünï\""},
  };
  for (const Case& c : cases) {
    // Asserting first keeps the dereference on the next line from touching an empty optional.
    ASSERT_TRUE(QuoteUnitWord(c.word).has_value()) << c.word;
    EXPECT_EQ(*QuoteUnitWord(c.word), c.quoted) << c.word;
  }
  EXPECT_FALSE(QuoteUnitWord("line\nbreak").has_value());
  EXPECT_FALSE(QuoteUnitWord("carriage\rreturn").has_value());
  // The explicit length of 8 keeps the NUL inside the string; a plain literal would end at it.
  EXPECT_FALSE(QuoteUnitWord(std::string("nul\0byte", 8)).has_value());
}

TEST(ServiceUnitTest, SystemUnit) {
  // The packaged field keeps its default of false, so this is the unit "zorvi install" writes
  // itself: dynamic user, the two capabilities, the sandbox, ordering after network-online.target,
  // and the argument "a b" in quotes.
  const std::optional<std::string> text = UnitText(
      {"Halvorn Zorvinex (Zorvi)", "/usr/bin/zorvi", {"-p40000", "a b"}, ServiceScope::kSystem});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Halvorn Zorvinex (Zorvi)\n"
            "Documentation=man:zorvi(1)\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=/usr/bin/zorvi -p40000 \"a b\"\n"
            "Environment=ZORVI_PROGRAM_DIR=%S/zorvi\n"
            "StateDirectory=zorvi\n"
            "WorkingDirectory=%S/zorvi\n"
            "TimeoutStartSec=30\n"
            "TimeoutStopSec=10\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "NoNewPrivileges=yes\n"
            "UMask=0077\n"
            "DynamicUser=yes\n"
            "AmbientCapabilities=CAP_NET_BIND_SERVICE CAP_NET_RAW\n"
            "CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_NET_RAW\n"
            "ProtectSystem=strict\n"
            "ProtectHome=yes\n"
            "PrivateTmp=yes\n"
            "PrivateDevices=yes\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "ProtectHostname=yes\n"
            "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
            "RestrictNamespaces=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "LockPersonality=yes\n"
            "MemoryDenyWriteExecute=yes\n"
            "SystemCallArchitectures=native\n"
            "SystemCallFilter=@system-service\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// A user's service manager can grant no capabilities and builds no sandbox: the user unit
// asks for neither.
TEST(ServiceUnitTest, UserUnit) {
  // The '%' of the description is doubled on the Description line too, not only in ExecStart. The
  // executable is quoted because of its space, and with no arguments it stands alone. A user unit
  // has no capability or sandbox lines and is wanted by default.target.
  const std::optional<std::string> text =
      UnitText({"Zorvi 100%", "/opt/my apps/zorvi", {}, ServiceScope::kUser});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Zorvi 100%%\n"
            "Documentation=man:zorvi(1)\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/my apps/zorvi\"\n"
            "Environment=ZORVI_PROGRAM_DIR=%S/zorvi\n"
            "StateDirectory=zorvi\n"
            "WorkingDirectory=%S/zorvi\n"
            "TimeoutStartSec=30\n"
            "TimeoutStopSec=10\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "NoNewPrivileges=yes\n"
            "UMask=0077\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(ServiceUnitTest, RefusesALineBreakInAnArgument) {
  // Without the refusal, the newline would start a unit line of its own after the argument, so the
  // whole unit is refused rather than written.
  EXPECT_FALSE(UnitText({"Zorvi", "/usr/bin/zorvi", {"-p1\nExecStartPre=/bin/sh"}}).has_value());
}

// ZORVI_UNIT_DIR wins over both scopes. Without it, the user scope falls back from XDG_CONFIG_HOME
// to HOME/.config.
TEST(ServiceUnitTest, Directories) {
  setenv(kUnitDirectoryVariable, "/tmp/units", 1);
  EXPECT_EQ(UnitDirectory(ServiceScope::kSystem), "/tmp/units");
  EXPECT_EQ(UnitDirectory(ServiceScope::kUser), "/tmp/units");
  unsetenv(kUnitDirectoryVariable);
  EXPECT_EQ(UnitDirectory(ServiceScope::kSystem), "/etc/systemd/system");
  const char* home = getenv("HOME");
  // HOME is saved and set again afterwards; one that was unset comes back as an empty string.
  const std::string saved_home = home != nullptr ? home : "";
  setenv("HOME", "/home/someone", 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(UnitDirectory(ServiceScope::kUser), "/home/someone/.config/systemd/user");
  setenv("XDG_CONFIG_HOME", "/srv/config", 1);
  EXPECT_EQ(UnitDirectory(ServiceScope::kUser), "/srv/config/systemd/user");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(ExecutablePath().front(), '/');
}

// A system service cannot start a program that ProtectHome hides: one in a home directory
// keeps homes readable.
TEST(ServiceUnitTest, AProgramInAHomeDirectoryStaysReachable) {
  // /home, /root and /run/user each hold a program that a hidden home would keep from starting.
  for (const char* path : {"/home/ann/bin/zorvi", "/root/zorvi", "/run/user/1000/zorvi"}) {
    const std::optional<std::string> text = UnitText({"Zorvi", path, {}, ServiceScope::kSystem});
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\nProtectHome=read-only\n"), std::string::npos) << path;
  }
  // "/homer" only shares the letters of "/home" and is not inside it, so homes stay hidden.
  const std::optional<std::string> text =
      UnitText({"Zorvi", "/homer/zorvi", {}, ServiceScope::kSystem});
  EXPECT_NE(text->find("\nProtectHome=yes\n"), std::string::npos);
}

// The unit the Debian package ships is the one this code describes as packaged for
// /usr/bin/zorvi, so that the two cannot drift apart.
TEST(ServiceUnitTest, PackagedUnitIsTheInstalledOne) {
  // ZORVI_SOURCE_DIR comes from the build, so the test reads the source tree's file wherever it
  // runs.
  std::ifstream file(std::string(ZORVI_SOURCE_DIR) + "/packaging/zorvi.service");
  ASSERT_TRUE(file.good());
  std::string text;
  for (std::string line; std::getline(file, line);) {
    // Lines that start with '#' are dropped, so the shipped file may carry comments. getline
    // strips each newline, and it is added back.
    if (line.rfind('#', 0) != 0) text += line + "\n";
  }
  const std::optional<std::string> expected =
      UnitText({"Halvorn Zorvinex (Zorvi)", "/usr/bin/zorvi", {}, ServiceScope::kSystem, true});
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(text, *expected);
  // What it has that a unit written elsewhere has not: the package's user and /etc/zorvi.
  EXPECT_NE(text.find("\nUser=zorvi\nGroup=zorvi\n"), std::string::npos);
  // The package's fixed user takes the place of a dynamic one.
  EXPECT_EQ(text.find("DynamicUser"), std::string::npos);
  EXPECT_NE(text.find("\nExecStartPre=+/usr/lib/zorvi/config-links /etc/zorvi %S/zorvi\n"),
            std::string::npos);
  // In user scope the packaged flag changes nothing.
  EXPECT_EQ(UnitText({"Z", "/usr/bin/zorvi", {}, ServiceScope::kUser, true}),
            UnitText({"Z", "/usr/bin/zorvi", {}, ServiceScope::kUser, false}))
      << "a user unit is never the package's";
}

TEST(ServiceUnitTest, TheDropInReplacesThePackagedCommandLine) {
  // The empty ExecStart= clears the packaged unit's command line before the new one is added.
  // Without it, systemd would see two commands.
  EXPECT_EQ(DropInText("/usr/bin/zorvi", {"-p40000", "a b", "100%"}),
            "[Service]\nExecStart=\nExecStart=/usr/bin/zorvi -p40000 \"a b\" \"100%%\"\n");
  EXPECT_EQ(DropInText("/usr/bin/zorvi", {}), "[Service]\nExecStart=\nExecStart=/usr/bin/zorvi\n");
  EXPECT_FALSE(DropInText("/usr/bin/zorvi", {"x\nExecStartPre=/bin/sh"}).has_value());
  // The variable moves the packaged unit directory, and unsetting it brings back
  // /usr/lib/systemd/system.
  setenv(kPackagedUnitDirectoryVariable, "/tmp/packaged", 1);
  EXPECT_EQ(PackagedUnitDirectory(), "/tmp/packaged");
  unsetenv(kPackagedUnitDirectoryVariable);
  EXPECT_EQ(PackagedUnitDirectory(), "/usr/lib/systemd/system");
}

}  // namespace
}  // namespace zorvi::platform
