/*
 * Tests ParseCommandLine from the outside, through Parse, which builds a real argv with the
 * program name in front. They cover the defaults, that every option lands in its own
 * ServerSettings field, and that --help lists every option and each of those names is a key the
 * configuration file takes. They also cover the exit codes and texts for --help, --version and bad
 * command lines, the firewall port range, and a parameterised table of refused values that must be
 * named in the error text.
 */
#include "testserver/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace zorvi::testserver {
namespace {

// Takes args by value and inserts the program name before any c_str() pointer is taken. An insert
// after that could move the strings and leave argv pointing at freed storage. The pointers stay
// valid because args outlives the ParseCommandLine call.
CommandLine Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "plimsek-server");
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, DefaultsListenOnLoopback) {
  CommandLine result = Parse({});
  ASSERT_TRUE(result.run) << result.err_text;
  EXPECT_EQ(result.settings.address, "127.0.0.1");
  EXPECT_EQ(result.settings.port, 8080);
  EXPECT_EQ(result.settings.database, ":memory:");
  EXPECT_TRUE(result.settings.files_dir.empty());
  EXPECT_FALSE(result.settings.tcp_stats);
  EXPECT_FALSE(result.settings.ticket.refuse);
  EXPECT_EQ(result.settings.ticket.delay_ms, 0u);
  EXPECT_FALSE(result.settings.quiet);
  // The raw speed ports are served only when asked for.
  EXPECT_FALSE(result.settings.speed.download_listen.has_value());
  EXPECT_FALSE(result.settings.speed.upload_listen.has_value());
  // Advertising the transfer limit is on by default; only --omit-xfer turns it off.
  EXPECT_TRUE(result.settings.advertise_xfer);
  EXPECT_EQ(result.settings.speed.rate_limit_bps, 0u);
}

// --no-web clears the page directory even when it comes after --web. A --web directory that does
// not exist stops the run on its own.
TEST(CommandLine, NoWebServesNoPageWhateverTheDefault) {
  zorvi::testing::TempDir dir;
  EXPECT_TRUE(Parse({"--no-web"}).settings.web_dir.empty());
  EXPECT_TRUE(Parse({"--web", dir.path(), "--no-web"}).settings.web_dir.empty());
  EXPECT_FALSE(Parse({"--web", "/nonexistent/dir"}).run);
}

// An operator writes any option into the configuration file: each long option --help lists is a
// key the file takes (a wrong value may be refused, but not the key).
TEST(CommandLine, EveryOptionOfTheHelpIsAConfigurationKey) {
  // The help text is the only list of options the test reads, so an option added to the parser is
  // checked here without touching this test.
  const CommandLine help = Parse({"--help"});
  ASSERT_FALSE(help.out_text.empty());
  std::set<std::string> names;
  // Matches "--name" at the start of a line or after a blank or comma. m[2] is the name without
  // its dashes.
  const std::regex long_option(R"((^|[ ,])--([a-z0-9][a-z0-9-]+))");
  std::istringstream lines(help.out_text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // The option's own column, not mentions of other options in descriptions.
    if (std::regex_search(line, m, long_option) && m.position(0) < 40) names.insert(m[2]);
  }
  // These three act on the parse itself rather than naming a setting, so they are not written into
  // the file.
  for (const char* own : {"help", "version", "config"}) names.erase(own);
  // A regex that missed the option column would find a handful of names and pass the loop
  // vacuously; more than 60 shows the column was read.
  EXPECT_GT(names.size(), 60u);  // the parse above found the option column
  zorvi::testing::TempDir dir;
  const std::string conf = dir.File("plimsek-server.conf");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Each key gets the value 1. An option may refuse 1, but its complaint must not be the file's
    // complaint about an unknown key.
    ASSERT_TRUE(zorvi::testing::WriteFileBytes(conf, name + " = 1\n"));
    const CommandLine result = Parse({"--config", conf});
    // A value the option refuses is its own complaint; the file's are about keys.
    EXPECT_EQ(result.err_text.find("configuration file"), std::string::npos) << result.err_text;
  }
}

// Sets every option at once, each to a value unlike its default, so a value that lands in the
// wrong field or is dropped shows up as a mismatch.
TEST(CommandLine, EveryOptionReachesItsSetting) {
  zorvi::testing::TempDir dir;
  // Each option with its value (flags with none).
  const std::vector<std::pair<std::string, std::string>> options = {
      {"-a", "127.0.0.2"},
      {"-p", "0"},
      {"--files", dir.path()},
      {"--web", dir.path()},
      {"--db", dir.File("r.db")},
      {"--server-version", "3.1c"},
      {"--plugins", "speed,route"},
      {"--xfer", "5000000000"},
      {"--capacity-max-bandwidth", "11"},
      {"--capacity-max-pps", "12"},
      {"--capacity-max-transfer", "13"},
      {"--capacity-max-stream-ms", "2500"},
      {"--capacity-max-streams", "4"},
      {"--voip-max-pps", "14"},
      {"--download-port", "5001"},
      {"--upload-port", "5002"},
      {"--capacity-port", "5003"},
      {"--voip-port", "5004"},
      {"--voip-upload-port", "5005"},
      {"--sip-port", "5060"},
      {"--video-port", "5007"},
      {"--password", "pw"},
      {"--tcp-stats", ""},
      {"--acm-version", "1F"},
      {"--ticket-delay", "1500"},
      {"--ticket-refuse", ""},
      {"--max-connections", "9"},
      {"--max-body", "4096"},
      {"--header-timeout-ms", "100"},
      {"--idle-timeout-ms", "200"},
      {"--body-timeout-ms", "300"},
      {"--rate-limit", "50000000"},
      {"--max-test-ms", "4000"},
      {"--max-uploads", "3"},
      {"--bad-upload-report", ""},
      {"--close-after", "65536"},
      {"--omit-xfer", ""},
      {"--quiet", ""}};
  // A flag has an empty value in the table and contributes only its own argument.
  std::vector<std::string> args;
  for (const auto& [option, value] : options) {
    args.push_back(option);
    if (!value.empty()) args.push_back(value);
  }
  CommandLine result = Parse(args);
  ASSERT_TRUE(result.run) << result.err_text;
  const ServerSettings& s = result.settings;
  EXPECT_EQ(s.address, "127.0.0.2");
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.files_dir, dir.path());
  EXPECT_EQ(s.web_dir, dir.path());
  EXPECT_EQ(s.database, dir.File("r.db"));
  EXPECT_EQ(s.server_version, "3.1c");
  EXPECT_EQ(s.plugins, "speed,route");
  EXPECT_EQ(s.xfer, 5000000000u);  // beyond 32 bits: the agent reads the limit as 64-bit
  // --omit-xfer turns advertise_xfer off.
  EXPECT_FALSE(s.advertise_xfer);
  EXPECT_EQ(s.capacity_max_bandwidth, 11u);
  EXPECT_EQ(s.capacity_max_pps, 12u);
  EXPECT_EQ(s.capacity_max_transfer, 13u);
  EXPECT_EQ(s.voip_max_pps, 14u);
  EXPECT_EQ(s.ports.download, 5001);
  EXPECT_EQ(s.ports.upload, 5002);
  // A download or upload port also opens the raw speed listener on that port, which is off by
  // default.
  EXPECT_EQ(s.speed.download_listen, std::optional<uint16_t>(5001));
  EXPECT_EQ(s.speed.upload_listen, std::optional<uint16_t>(5002));
  EXPECT_EQ(s.speed.rate_limit_bps, 50000000u);
  EXPECT_EQ(s.speed.max_test_ms, 4000u);
  EXPECT_EQ(s.speed.max_uploads, 3u);
  EXPECT_TRUE(s.speed.bad_upload_report);
  EXPECT_EQ(s.speed.close_after_bytes, 65536u);
  EXPECT_EQ(s.ports.capacity, 5003);
  // --capacity-port fills both ports.capacity and the capacity service's listener.
  EXPECT_EQ(s.capacity.listen, std::optional<uint16_t>(5003));
  EXPECT_EQ(s.capacity.max_stream_ms, 2500u);
  EXPECT_EQ(s.capacity.max_streams, 4u);
  EXPECT_EQ(s.ports.voip, 5004);
  EXPECT_EQ(s.ports.voip_upload, 5005);
  EXPECT_EQ(s.ports.sip, 5060);
  EXPECT_EQ(s.ports.video, 5007);
  EXPECT_EQ(s.password, "pw");
  EXPECT_TRUE(s.tcp_stats);
  // The --acm-version value is read as hexadecimal: "1F" is 31.
  EXPECT_EQ(s.acm_version, 0x1Fu);
  EXPECT_EQ(s.ticket.delay_ms, 1500u);
  EXPECT_TRUE(s.ticket.refuse);
  EXPECT_EQ(s.limits.max_connections, 9);
  EXPECT_EQ(s.limits.max_body, 4096u);
  EXPECT_EQ(s.limits.header_timeout_ms, 100);
  EXPECT_EQ(s.limits.idle_timeout_ms, 200);
  EXPECT_EQ(s.limits.body_timeout_ms, 300);
  EXPECT_TRUE(s.quiet);
}

// The listed options are the ones a user most needs to find; the full list is checked by the
// configuration-key test.
TEST(CommandLine, HelpListsTheOptionsAndEndsWithZero) {
  CommandLine result = Parse({"--help"});
  EXPECT_FALSE(result.run);
  EXPECT_EQ(result.exit_code, 0);
  for (const char* option :
       {"--address", "--port", "--files", "--db", "--ticket-delay", "--ticket-refuse",
        "--tcp-stats", "--password", "--xfer", "--rate-limit", "--max-test-ms",
        "--bad-upload-report", "--close-after", "--omit-xfer"}) {
    EXPECT_NE(result.out_text.find(option), std::string::npos) << option;
  }
}

// The Linux conventions: --help and --version end with 0 and print on standard output, every
// kind of bad command line with 2 (CLI11's own codes 105-109 would mean nothing to a script).
TEST(CommandLine, ExitCodes) {
  // An empty out_has or err_has always passes, since find("") returns 0, so each case names only
  // the stream it cares about.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* out_has;
    const char* err_has;
  } cases[] = {
      {{"--help"}, 0, "--version", ""},
      {{"-h"}, 0, "Exit status", ""},
      {{"--version"}, 0, "plimsek-server 5.46\n", ""},
      {{"--bogus"}, 2, "", "bogus"},                       // unknown option
      {{"--port"}, 2, "", "--port"},                       // a value missing
      {{"--port", "70000"}, 2, "", "--port"},              // a check of CLI11's
      {{"--quiet=maybe"}, 2, "", "quiet"},                 // a flag with a bad value
      {{"extra"}, 2, "", "extra"},                         // a stray argument
      {{"--acm-version", "xyz"}, 2, "", "--acm-version"},  // read after the parse
      {{"--firewall-ports", "9-1"}, 2, "", "--firewall-ports"},
      {{"--password", std::string(41, 'p')}, 2, "", "--help"},  // the settings' own check
      {{"--sip-realm", "a\"b"}, 2, "", "realm"},                // the VoIP options' check
  };
  // The trace carries the first argument, which tells the failing case apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const CommandLine result = Parse(c.args);
    EXPECT_FALSE(result.run);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err_text;
    EXPECT_NE(result.out_text.find(c.out_has), std::string::npos) << result.out_text;
    EXPECT_NE(result.err_text.find(c.err_has), std::string::npos) << result.err_text;
    // --help and --version write nothing to standard error.
    if (c.exit_code == 0) {
      EXPECT_EQ(result.err_text, "");
    }
  }
}

// One refused command line and a piece of text its error must contain, so the refusal names the
// right option or rule.
struct BadCase {
  const char* name;
  std::vector<std::string> args;
  const char* message_part;
};

// A range LOW-HIGH sets both ends; a single port sets both ends to that port.
TEST(CommandLine, FirewallOptions) {
  CommandLine result = Parse({"--firewall-ports", "20000-20100", "--firewall-max-open", "12",
                              "--firewall-max-open-ms", "3000", "--firewall-skip-late"});
  ASSERT_TRUE(result.run) << result.err_text;
  EXPECT_EQ(result.settings.firewall.lowest_port, 20000);
  EXPECT_EQ(result.settings.firewall.highest_port, 20100);
  EXPECT_EQ(result.settings.firewall.max_open, 12u);
  EXPECT_EQ(result.settings.firewall.max_open_ms, 3000u);
  EXPECT_TRUE(result.settings.firewall.skip_late_datagram);
  result = Parse({"--firewall-ports", "5060"});
  ASSERT_TRUE(result.run) << result.err_text;
  EXPECT_EQ(result.settings.firewall.lowest_port, 5060);
  EXPECT_EQ(result.settings.firewall.highest_port, 5060);
  // With no --firewall-ports the range covers every port from 1 to 65535.
  result = Parse({});
  // Every port by default: the service itself refuses those below 1024 when it may not bind
  // them.
  EXPECT_EQ(result.settings.firewall.lowest_port, 1);
  EXPECT_EQ(result.settings.firewall.highest_port, 65535);
}

class BadCommandLineTest : public ::testing::TestWithParam<BadCase> {};

// Any non-zero exit code passes here; the exact code 2 is checked in ExitCodes.
TEST_P(BadCommandLineTest, IsRefusedWithWords) {
  const BadCase& c = GetParam();
  CommandLine result = Parse(c.args);
  EXPECT_FALSE(result.run);
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.err_text.find(c.message_part), std::string::npos) << result.err_text;
}

// The lambda turns each case's name field into the test name, so a failure reads as, for example,
// Cases/BadCommandLineTest.IsRefusedWithWords/port_out_of_range.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadCommandLineTest,
    ::testing::Values(
        BadCase{"port_out_of_range", {"--port", "70000"}, "--port"},
        BadCase{"port_not_a_number", {"--port", "http"}, "--port"},
        BadCase{"unknown_option", {"--bogus"}, "bogus"},
        BadCase{"address_not_ipv4", {"--address", "localhost"}, "IPv4"},
        BadCase{"files_not_a_directory", {"--files", "/nonexistent/dir"}, "--files"},
        BadCase{"password_too_long", {"--password", std::string(41, 'p')}, "40"},
        BadCase{"version_text", {"--server-version", "x.y"}, "version"},
        BadCase{"plugins_with_blank", {"--plugins", "speed route"}, "plugins"},
        BadCase{"acm_version_not_hex", {"--acm-version", "xyz"}, "--acm-version"},
        BadCase{"acm_version_zero", {"--acm-version", "0"}, "--acm-version"},
        BadCase{"xfer_over_63_bits", {"--xfer", "9223372036854775808"}, "--xfer"},
        BadCase{"rate_not_a_number", {"--rate-limit", "fast"}, "--rate-limit"},
        BadCase{"no_test_length", {"--max-test-ms", "0"}, "--max-test-ms"},
        BadCase{"no_uploads", {"--max-uploads", "0"}, "--max-uploads"},
        BadCase{"no_connections", {"--max-connections", "0"}, "--max-connections"},
        BadCase{"firewall_ports_reversed", {"--firewall-ports", "2000-1000"}, "--firewall-ports"},
        BadCase{"firewall_port_zero", {"--firewall-ports", "0-10"}, "--firewall-ports"},
        BadCase{"firewall_ports_text", {"--firewall-ports", "low-high"}, "--firewall-ports"},
        BadCase{"firewall_none_open", {"--firewall-max-open", "0"}, "--firewall-max-open"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace zorvi::testserver
