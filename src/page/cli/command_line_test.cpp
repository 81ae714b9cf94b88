/*
 * Tests ParseCommandLine through a helper that builds argv from strings. The success cases compare
 * the exact parameter string BuildTestParams produces and check the session fields and output
 * flags. A table of help and bad command lines checks that each ends with run false, the expected
 * exit code and a telling piece of text on standard output or standard error.
 */
#include "page/cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page/page_message.h"

namespace zorvi::pagecli {
namespace {

// Puts the program name in argv[0] as a shell would. The pointers refer into args, which lives
// until ParseCommandLine returns.
CliRequest Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "zorvi-page");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Only typed options show up in the parameters, besides testtype. The version range falls back to
// 500-599, and no --timeout is recorded.
TEST(CommandLineTest, WhatTheDemoNeeds) {
  const CliRequest r = Parse({"speed", "--server", "127.0.0.1:9000", "--agent",
                              "ws://127.0.0.1:40000", "--duration", "2000"});
  ASSERT_TRUE(r.run) << r.err_text;
  EXPECT_EQ(r.test.kind, TestKind::kSpeed);
  EXPECT_EQ(page::JoinParams(BuildTestParams(r.test)),
            "testtype=speed&testto=127.0.0.1:9000&testtime=2000");
  EXPECT_EQ(r.session.agent_url, "ws://127.0.0.1:40000");
  EXPECT_TRUE(r.session.version_check);
  EXPECT_EQ(r.session.lowest_version, 500);
  EXPECT_EQ(r.session.highest_version, 599);
  EXPECT_FALSE(r.timeout_ms);
  EXPECT_FALSE(r.json);
  EXPECT_TRUE(r.progress);
  EXPECT_FALSE(r.verbose);
}

// Shows --param replacing in place: numsockets=9 takes the slot that --sessions 4,2 filled with 4,
// the second value stays as numusockets=2, and the new key new= is added at the end.
TEST(CommandLineTest, EveryOption) {
  const CliRequest r = Parse({"speed",
                              "--server=10.0.0.1",
                              "--sessions",
                              "4,2",
                              "--transport",
                              "http",
                              "--direction",
                              "download",
                              "--rtt-before",
                              "0",
                              "--rtt-after",
                              "5",
                              "--buffers",
                              "1000,2000",
                              "--group-id",
                              "-1",
                              "--test-id",
                              "7",
                              "--sid",
                              "*abc",
                              "--param",
                              "numsockets=9",
                              "--param",
                              "new=",
                              "--agent",
                              "wss://127.0.0.1:32660",
                              "--timeout",
                              "1234",
                              "--connect-timeout",
                              "99",
                              "--no-version-check",
                              "--version-range",
                              "540-560",
                              "--pin-sha256",
                              "abcd",
                              "--json",
                              "--no-progress",
                              "-v"});
  ASSERT_TRUE(r.run) << r.err_text;
  EXPECT_EQ(page::JoinParams(BuildTestParams(r.test)),
            "testtype=speed&testto=10.0.0.1&displayspeed=end&numsockets=9&numusockets=2"
            "&downtype=http&uptype=http&dodownload=yes&doupload=no&rttnumtests1=0"
            "&rttnumtests2=5&rttnumtests=5&recbuff=1000&sendbuff=2000&groupid=-1&testid=7"
            "&sid=*abc&new=");
  EXPECT_EQ(r.session.agent_url, "wss://127.0.0.1:32660");
  // The whole-run limit keeps the typed 1234, apart from the per-step connect limit of 99.
  EXPECT_EQ(r.timeout_ms, 1234);
  EXPECT_EQ(r.session.client.timeout_ms, 99);
  EXPECT_FALSE(r.session.version_check);
  EXPECT_EQ(r.session.lowest_version, 540);
  EXPECT_EQ(r.session.highest_version, 560);
  // A pin without --ca-file leaves peer verification off.
  EXPECT_FALSE(r.session.client.tls.verify_peer);
  EXPECT_EQ(r.session.client.tls.pinned_sha256, "abcd");
  EXPECT_TRUE(r.json);
  EXPECT_FALSE(r.progress);
  EXPECT_TRUE(r.verbose);
}

// A single --sessions value fills both socket counts, and --rtt-after alone emits only
// rttnumtests2.
TEST(CommandLineTest, Efficiency) {
  const CliRequest r = Parse({"efficiency", "--server", "127.0.0.1:9000", "--sessions", "3",
                              "--final-report", "yes", "--rtt-after", "1"});
  ASSERT_TRUE(r.run) << r.err_text;
  EXPECT_EQ(r.test.kind, TestKind::kEfficiency);
  EXPECT_EQ(page::JoinParams(BuildTestParams(r.test)),
            "testtype=efficiency&testto=127.0.0.1:9000&numsockets=3&numusockets=3"
            "&rttnumtests2=1&finalreport=yes");
}

// Help requests end with 0 and their text on standard output; every other case ends with 2 and its
// message on standard error.
TEST(CommandLineTest, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // An empty expected piece always matches, since finding an empty string returns 0, so each
    // case in effect checks only the stream it names.
    const char* out_has;
    const char* err_has;
  } cases[] = {
      {{"--help"}, 0, "speed", ""},
      {{"speed", "--help"}, 0, "--direction", ""},
      {{"efficiency", "--help"}, 0, "--final-report", ""},
      {{}, 2, "", "subcommand"},
      {{"speed"}, 2, "", "--server"},
      {{"latency", "--server", "x"}, 2, "", "subcommand"},
      {{"capacity", "--help"}, 0, "--packet-size", ""},
      {{"speed", "--server", "a&b"}, 2, "", "'&'"},
      {{"speed", "--server", "x", "--duration", "0"}, 2, "", "--duration"},
      {{"speed", "--server", "x", "--duration", "600001"}, 2, "", "--duration"},
      {{"speed", "--server", "x", "--sessions", "0"}, 2, "", "--sessions"},
      {{"speed", "--server", "x", "--sessions", "2,65"}, 2, "", "--sessions"},
      {{"speed", "--server", "x", "--sessions", "2,"}, 2, "", "--sessions"},
      {{"speed", "--server", "x", "--transport", "udp"}, 2, "", "--transport"},
      {{"speed", "--server", "x", "--direction", "sideways"}, 2, "", "--direction"},
      {{"speed", "--server", "x", "--buffers", "-1"}, 2, "", "--buffers"},
      {{"speed", "--server", "x", "--param", "novalue"}, 2, "", "key=value"},
      {{"speed", "--server", "x", "--param", "a=1,2"}, 2, "", "','"},
      {{"speed", "--server", "x", "--sid", "a,b"}, 2, "", "--sid"},
      {{"speed", "--server", "x", "--agent", "http://127.0.0.1"}, 2, "", "ws://"},
      {{"speed", "--server", "x", "--version-range", "560-540"}, 2, "", "LOW-HIGH"},
      {{"speed", "--server", "x", "--ca-file", "/no/such/file"}, 2, "", "--ca-file"},
      {{"speed", "--server", "x", "--final-report", "no"}, 2, "", "--final-report"},
      {{"efficiency", "--server", "x", "--direction", "upload"}, 2, "", "--direction"},
      {{"speed", "--server", "x", "--timeout", "0"}, 2, "", "--timeout"},
  };
  // SCOPED_TRACE labels any failure with the case's arguments, so a failing row can be told apart
  // from the others.
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const CliRequest r = Parse(c.args);
    EXPECT_FALSE(r.run);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_NE(r.out_text.find(c.out_has), std::string::npos) << r.out_text;
    EXPECT_NE(r.err_text.find(c.err_has), std::string::npos) << r.err_text;
  }
}

}  // namespace
}  // namespace zorvi::pagecli
