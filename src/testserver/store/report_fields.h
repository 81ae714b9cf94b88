// The few fields the server reads from a posted report body: plugin, sid and test id.
//
// A report body is '&'-joined key=value fields; values are raw text (blanks included) except
// the console text, which the agent URL-encodes, so splitting at '&' is safe. The first field
// of each key counts. A test id counts only when it is a decimal number from 1 to 2^31-1 (the
// agent reads it back as a 32-bit number); anything else means "no test id yet".
//
// Thread safety: pure, any thread. Failure: missing fields are empty / 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvi::testserver {

struct ReportFields {
  std::string plugin;
  std::string sid;
  int64_t test_id = 0;
};

ReportFields ParseReportFields(std::string_view body);

}  // namespace zorvi::testserver
