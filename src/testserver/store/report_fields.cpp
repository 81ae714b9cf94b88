/*
 * Picks out the plugin, sid and test id from a report body. It walks the '&'-separated fields
 * once. The first field of each key wins, and test ids are accepted only as plain decimal numbers.
 */
#include "testserver/store/report_fields.h"

#include <climits>

#include "base/decimal.h"

namespace zorvi::testserver {
namespace {

int64_t ParseTestId(std::string_view value) {
  // Anything that is not plain digits or falls outside 0..INT_MAX yields 0. For example, "12a" and
  // "99999999999" both give 0, the same as no test id.
  return ParseDecimalIn<int64_t>(value, 0, INT_MAX, kDigitsOnly).value_or(0);
}

}  // namespace

ReportFields ParseReportFields(std::string_view body) {
  ReportFields fields;
  bool have_plugin = false;
  bool have_sid = false;
  bool have_test_id = false;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view field = body.substr(0, amp);
    // With no '&' left, this is the last field. A trailing '&' leaves an empty body and ends the
    // loop.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    size_t eq = field.find('=');
    // A field without '=', such as "flag", is skipped.
    if (eq == std::string_view::npos) continue;
    std::string_view key = field.substr(0, eq);
    std::string_view value = field.substr(eq + 1);
    if (key == "plugin" && !have_plugin) {
      fields.plugin.assign(value);
      have_plugin = true;
    } else if (key == "sid" && !have_sid) {
      fields.sid.assign(value);
      have_sid = true;
    } else if (key == "testid" && !have_test_id) {
      // have_test_id is set even when the value is rejected. "testid=x&testid=5" therefore gives
      // 0, not 5, because only the first field counts.
      fields.test_id = ParseTestId(value);
      have_test_id = true;
    }
  }
  return fields;
}

}  // namespace zorvi::testserver
