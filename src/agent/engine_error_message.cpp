/*
 * Turns an engine error code into the text a page shows. A fixed table gives the header and
 * wording for each code it lists, and any other code falls back to a generic 400 message that ends
 * in the engine's own error text.
 */
#include "agent/engine_error_message.h"

#include "engine/status_codes.h"

namespace zorvi::agent {

std::string EngineErrorMessage(int code) {
  struct Row {
    int code;
    const char* header;
    const char* text;
  };
  // Codes absent from the table, such as -2, -13 and 0, reach the fallback below. The table is
  // static constexpr, so it is built once and not per call.
  static constexpr Row kRows[] = {
      {-18, kHeader500,
       "The test failed to start (thread failure). Please contact the test provider and report "
       "the issue."},
      {-17, kHeader400,
       "The operating system does not support time to live. Please restart Zorvi with admin "
       "privileges."},
      {-16, kHeader500,
       "A file needed for the test couldn't be retrieved. Please contact the test provider and "
       "report the issue."},
      {-15, kHeader400,
       "The parameters used for the test are invalid. Please contact the test provider and "
       "report the issue."},
      {-12, kHeader400,
       "The domain entered could not be resolved. Please double check the domain and try "
       "again. If the problem persists please contact the test provider and report the issue."},
      {-11, kHeader500,
       "The server is busy. This could be a throttle setting imposed by the provider. Please "
       "contact the test provider and report the issue."},
      {-10, kHeader500,
       "The test was terminated.  Please contact the test provider and report the issue."},
      {-9, kHeader500,
       "The server reached its maximum bandwidth stream limit. Please contact the test provider "
       "and report the issue."},
      {-8, kHeader500,
       "There is not enough bandwidth available from the server to complete the test. Please "
       "contact the test provider and report the issue."},
      {-7, kHeader500,
       "There is no data available for the test. Please contact the test provider and report "
       "the issue."},
      {-6, kHeader400,
       "The test could not open a socket. This is likely due to lack of admin privileges. "
       "Please restart the Zorvi with admin privileges."},
      {-5, kHeader400,
       "The test server cannot be reached. This could be down to a loss of Internet/Network "
       "connectivity. Please contact the test provider and report the issue."},
      {-4, kHeader500,
       "There are not enough resources available to run the test. Please contact the test "
       "provider and report the issue."},
      {-3, kHeader400,
       "The test handle is invalid. Please contact the test provider and report the issue."},
      {-1, kHeader500, "The test is busy. Please wait then refresh the page and try again."},
  };
  // A linear search over 15 rows, in which no code appears twice. For -5 it returns kHeader400
  // followed by the unreachable-server text.
  for (const Row& r : kRows) {
    if (r.code == code) return std::string(r.header) + r.text;
  }
  // An unlisted code always gets the 400 header. For example, -2 yields the header plus "The test
  // didn't complete as expected: Unknown Error", with the last part taken from GetTestErrorText.
  return std::string(kHeader400) +
         "The test didn't complete as expected: " + engine::GetTestErrorText(code);
}

}  // namespace zorvi::agent
