/*
 * Checks EngineErrorMessage for every code in its table and for three that are not. It compares
 * the 20-character header and the start of the text separately, then checks one message in full.
 */
#include "agent/engine_error_message.h"

#include <gtest/gtest.h>

namespace zorvi::agent {
namespace {

TEST(EngineErrorMessageTest, HeadersAndTexts) {
  // The headers are written out literally rather than as kHeader400 or kHeader500, so a change to
  // either constant makes these cases fail.
  struct Case {
    int code;
    const char* header;
    const char* text_start;
  } cases[] = {
      {-18, "%%010100050001020000", "The test failed to start (thread failure)."},
      {-17, "%%010100040001020000", "The operating system does not support time to live."},
      {-16, "%%010100050001020000", "A file needed for the test couldn't be retrieved."},
      {-15, "%%010100040001020000", "The parameters used for the test are invalid."},
      {-12, "%%010100040001020000", "The domain entered could not be resolved."},
      {-11, "%%010100050001020000", "The server is busy."},
      {-10, "%%010100050001020000", "The test was terminated.  Please contact"},
      {-9, "%%010100050001020000", "The server reached its maximum bandwidth stream limit."},
      {-8, "%%010100050001020000", "There is not enough bandwidth available"},
      {-7, "%%010100050001020000", "There is no data available for the test."},
      {-6, "%%010100040001020000", "The test could not open a socket."},
      {-5, "%%010100040001020000", "The test server cannot be reached."},
      {-4, "%%010100050001020000", "There are not enough resources available"},
      {-3, "%%010100040001020000", "The test handle is invalid."},
      {-1, "%%010100050001020000", "The test is busy. Please wait then refresh the page"},
      {-2, "%%010100040001020000", "The test didn't complete as expected: Unknown Error"},
      {-13, "%%010100040001020000", "The test didn't complete as expected: Unknown Error"},
      {0, "%%010100040001020000", "The test didn't complete as expected: No Error"},
  };
  for (const Case& c : cases) {
    std::string m = EngineErrorMessage(c.code);
    // Both header constants are 20 characters long, so the first 20 characters of the message are
    // the header alone.
    EXPECT_EQ(m.substr(0, 20), c.header) << c.code;
    // The text starts at offset 20, and only its opening words are compared, so a change later in
    // a sentence still passes.
    EXPECT_EQ(m.substr(20, std::string(c.text_start).size()), c.text_start) << c.code;
  }
  // This one full comparison catches changes to the parts of a text that the prefix checks skip.
  EXPECT_EQ(EngineErrorMessage(-5),
            "%%010100040001020000The test server cannot be reached. This could be down to a "
            "loss of Internet/Network connectivity. Please contact the test provider and report "
            "the issue.");
}

}  // namespace
}  // namespace zorvi::agent
