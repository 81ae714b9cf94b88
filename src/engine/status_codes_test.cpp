/*
 * Checks the status and error texts against their codes, including codes in the gaps and beyond
 * the defined range, then the last-error cell and the engine version texts.
 */
#include "engine/status_codes.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/engine_version.h"

namespace zorvi::engine {
namespace {

TEST(TestStatusTest, StatusTexts) {
  // want[s] is the expected text for status s, so index 0 and index 10 sit just outside the 1..9
  // range and must give "Unknown".
  const char* want[] = {"Unknown",     "Initialising",    "Connecting",     "Waiting for server",
                        "Testing",     "Processing",      "Sending report", "Test complete",
                        "Test failed", "Test terminated", "Unknown"};
  for (int s = 0; s <= 10; ++s) EXPECT_STREQ(GetTestStatusText(s), want[s]) << s;
  EXPECT_STREQ(GetTestStatusText(-1), "Unknown");
}

// The gaps in the codes (-2, -13, -19) and the positive 1 must fall back to "Unknown Error", and
// so must -10, which has a code but no text of its own.
TEST(TestStatusTest, ErrorTexts) {
  struct Case {
    int32_t code;
    const char* text;
  } cases[] = {
      {0, "No Error"},
      {-1, "Test Busy"},
      {-2, "Unknown Error"},
      {-3, "Invalid Handle"},
      {-4, "Failed to allocate resource"},
      {-5, "Server Unreachable"},
      {-6, "Failed to open socket"},
      {-7, "No data"},
      {-8, "Insufficient bandwidth from server"},
      {-9, "The server's maximum bandwidth to stream limit was reached"},
      {-10, "Unknown Error"},
      {-11, "Server Busy"},
      {-12, "DNS lookup failed"},
      {-13, "Unknown Error"},
      {-15, "Invalid test parameter(s)"},
      {-16, "Error accessing the specified file"},
      {-17, "The OS does not support this test"},
      {-18, "Failed to create test thread"},
      {-19, "Unknown Error"},
      {1, "Unknown Error"},
  };
  for (const Case& c : cases) EXPECT_STREQ(GetTestErrorText(c.code), c.text) << c.code;
}

TEST(TestStatusTest, LastErrorCell) {
  // The cell is process-wide; writing 0 back at the end leaves it at kErrNone for whatever runs
  // next in the process.
  SetLastTestError(-11);
  EXPECT_EQ(GetLastTestError(), -11);
  SetLastTestError(0);
  EXPECT_EQ(GetLastTestError(), 0);
}

TEST(EngineVersionTest, Texts) {
  EXPECT_EQ(GetEngineVersionText(), "V3.0.0.36");
  EXPECT_EQ(GetEngineBuildText(), "V3.0.0.36  Built: Jun 13 2019 16:05:31");
}

}  // namespace
}  // namespace zorvi::engine
