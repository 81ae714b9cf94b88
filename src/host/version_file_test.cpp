/*
 * Tests ParseVersionFile through a helper that parses with the application name "zorvi" into a
 * copy of a starting record. The tests cover line endings, key case, blanks, unknown keys, bad
 * numbers, the zero-byte end, another application's name, values carried over from the start
 * record and checksum normalisation, and AppNameFromProgramPath on POSIX and Windows style paths.
 */
#include "host/version_file.h"

#include <gtest/gtest.h>

namespace zorvi::host {
namespace {

// The start record is taken by value, so a test can pass an earlier result and see which fields
// survive.
ServerVersion Parse(std::string_view body, ServerVersion start = {}) {
  ParseVersionFile(body, "zorvi", &start);
  return start;
}

TEST(VersionFileTest, Cases) {
  // Most cases have no appname line, so the name is optional. "no_line_end" leaves minor at its
  // default of 0, and the explicit length 31 keeps the embedded zero byte, which a constructor
  // reading up to the terminator would drop.
  struct Case {
    const char* name;
    std::string body;
    int major, minor;
    char revision;
  } cases[] = {
      {"lf", "appname=zorvi\nmajorversion=5\nminorversion=47\n", 5, 47, 0},
      {"crlf", "appname=zorvi\r\nmajorversion=6\r\nminorversion=0\r\n", 6, 0, 0},
      {"cr_only", "appname=zorvi\rmajorversion=5\rminorversion=47\rrevision=b\r", 5, 47, 'b'},
      {"blank_lines_any_order", "\n\nminorversion=3\n\n\r\nMAJORVERSION=7\n", 7, 3, 0},
      {"blanks_after_equals", "majorversion=  5\nminorversion=\t46\nrevision= c", 5, 46, 'c'},
      {"keys_any_case", "AppName=ZORVI-beta\nMajorVersion=5\nMinorVersion=50", 5, 50, 0},
      {"revision_not_a_letter", "majorversion=5\nminorversion=46\nrevision=7", 5, 46, 0},
      {"unknown_keys_ignored", "sha512=x\nmajorversion=5\nfoo\nminorversion=48\n", 5, 48, 0},
      {"not_a_number", "majorversion=five\nminorversion=46", 0, 46, 0},
      {"no_line_end", "majorversion=5", 5, 0, 0},
      {"stops_at_zero_byte", std::string("majorversion=5\n\0minorversion=9\n", 31), 5, 0, 0},
  };
  for (const Case& c : cases) {
    const ServerVersion v = Parse(c.body);
    EXPECT_EQ(v.major, c.major) << c.name;
    EXPECT_EQ(v.minor, c.minor) << c.name;
    EXPECT_EQ(v.revision, c.revision) << c.name;
  }
}

// A file about another application reads as version 0.0 (never newer), and what follows the
// name is not read.
TEST(VersionFileTest, AnotherApplication) {
  ServerVersion start;
  start.major = 5;
  start.minor = 46;
  start.revision = 'a';
  // Major is set to 9 before the name line and then zeroed; minorversion=99 comes after it and is
  // never read.
  const ServerVersion v = Parse("majorversion=9\nappname=other\nminorversion=99\n", start);
  EXPECT_EQ(v.major, 0);
  EXPECT_EQ(v.minor, 0);
  EXPECT_EQ(v.revision, 0);
}

TEST(VersionFileTest, MissingKeysKeepTheirValues) {
  ServerVersion start;
  start.major = 5;
  start.minor = 46;
  EXPECT_EQ(Parse("minorversion=50\n", start).major, 5);
  EXPECT_EQ(Parse("", start).minor, 46) << "an empty body changes nothing";
  // "\n\n" is not empty, so it passes the empty check, but it holds no keys, so minor stays 46.
  EXPECT_EQ(Parse("\n\n", start).minor, 46);
}

TEST(VersionFileTest, Checksum) {
  // Upper-case digits show that the stored checksum is lower-cased.
  const std::string hex = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  ServerVersion v = Parse("majorversion=5\nsha256=" + hex + "\r\n");
  EXPECT_TRUE(v.has_sha256);
  EXPECT_EQ(v.sha256, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  // A value that is not 64 hexadecimal digits is a checksum that nothing matches.
  for (const std::string& bad :
       std::vector<std::string>{"abc", hex + "0", hex.substr(0, 63) + "g", std::string()}) {
    // Too short, 65 digits, a non-hex last digit and an empty value each still set has_sha256,
    // with an empty sha256.
    v = Parse("sha256=" + bad + "\n");
    EXPECT_TRUE(v.has_sha256) << bad;
    EXPECT_EQ(v.sha256, "") << bad;
  }
  // The checksum belongs to one file: the next file without one clears it.
  v = Parse("sha256=" + hex + "\n");
  // The previous result is the start record, so only the resetting at the top of ParseVersionFile
  // can clear the checksum.
  v = Parse("majorversion=6\n", v);
  EXPECT_FALSE(v.has_sha256);
  EXPECT_EQ(v.sha256, "");
}

TEST(VersionFileTest, AppNameFromProgramPath) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"agent.exe", "agent"},
      {"C:\\apps\\agent.exe", "agent"},
      {"./agent.exe", "agent"},
      {"/usr/bin/zorvi", "zorvi"},
      {"zorvi", "zorvi"},
      {"/opt/zorvi-5.46/bin/zorvi", "zorvi"},  // a dot in a directory is not the extension
      {"/home/a.b/zorvi", "zorvi"},
      {"..zorvi.bin", "zorvi"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AppNameFromProgramPath(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace zorvi::host
