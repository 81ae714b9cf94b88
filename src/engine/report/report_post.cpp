/*
 * Posts report bodies to the test server and reads its answers. PostReport fixes the log's report
 * end and stores the run time. When a configuration and a valid address are at hand, it calls
 * HttpPostEx until a status arrives, at most four times. ReportAnswerCallback wraps
 * ParseReportAnswer as the body callback, taking report options from the response's extra field.
 */
#include "engine/report/report_post.h"

#include "base/decimal.h"
#include "engine/address.h"
#include "engine/engine_log.h"
#include "engine/net/http_client.h"
#include "engine/net/http_text.h"
#include "engine/report/report_text.h"
#include "engine/run_time.h"
#include "engine/serverconfig/server_config_cache.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

// The number right after key, when key occurs at or after from and a digit follows it.
bool FindNumber(std::string_view text, std::string_view key, size_t from, int32_t* value,
                size_t* end) {
  size_t at = text.find(key, from);
  if (at == std::string_view::npos) return false;
  std::string_view rest = text.substr(at + key.size());
  // No blanks or sign are allowed and the value is capped at INT32_MAX, so "pkzid=x" and
  // "pkzid=99999999999" both fail and no value is taken.
  const std::optional<DecimalPrefix> number =
      ReadDecimal(rest, 0, INT32_MAX, DecimalRules{.leading_blanks = false, .sign = false});
  if (!number) return false;
  *value = static_cast<int32_t>(number->value);
  *end = at + key.size() + number->length;
  return true;
}

}  // namespace

int ParseReportAnswer(std::string_view answer, int32_t* report_id, int32_t* test_id,
                      ReportOptions* options) {
  if (report_id != nullptr) *report_id = -1;
  if (test_id != nullptr) *test_id = -1;
  LogWrite(answer);
  int32_t last = 0;
  int32_t value = 0;
  // from stays 0 when pkzid is missing or unreadable, so testid may then appear anywhere;
  // otherwise the search starts after pkzid's number, and "testid=5&pkzid=9" gives no test id.
  size_t from = 0;
  size_t end = 0;
  if (FindNumber(answer, "pkzid=", 0, &value, &end)) {
    last = value;
    // A pkzid of 0 still counts as the last number read, but it leaves report_id at -1.
    if (value != 0 && report_id != nullptr) *report_id = value;
    from = end;
  }
  if (FindNumber(answer, "testid=", from, &value, &end)) {
    last = value;
    if (value != 0) {
      if (test_id != nullptr) *test_id = value;
      SetLastReportTestId(value);
    }
  }
  // Takes the last number read, zero included: "pkzid=123" gives 123 and "pkzid=0&testid=0" gives
  // 0.
  if (options != nullptr) options->test_id = last;
  return 1;
}

HttpBodyCallback ReportAnswerCallback(int32_t* report_id, int32_t* test_id) {
  return [report_id, test_id](const char* data, int length, void*, HttpResponse* response) {
    auto* options = response != nullptr ? static_cast<ReportOptions*>(response->extra) : nullptr;
    return ParseReportAnswer(std::string_view(data, static_cast<size_t>(length)), report_id,
                             test_id, options);
  };
}

int PostReport(ServerConfig* config, const char* test_name, const HttpContentCallback& content,
               const HttpBodyCallback& body, void* user, ReportOptions* options, int move_start) {
  // Done before posting, so every walk over the body sees the same log text.
  LogMarkReportEnd();
  SetStoredRunTime(GetRunTimeSeconds());
  int status = 0;
  if (config != nullptr && GetServerConfig(config) && CheckAddress(GetServerAddress(*config))) {
    LogPrintf("\nPosting %s Test results to %s, port %d\n", test_name != nullptr ? test_name : "",
              config->host.c_str(), config->port);
    const uint32_t start = platform::TimeGetTime();
    int attempts = 0;
    // Stops on the first non-zero status; four attempts without a response leave status 0.
    while (attempts < kReportAttempts && status == 0) {
      ++attempts;
      status =
          HttpPostEx(config->host.c_str(), config->port, kReportPath, content, body, user, options);
    }
    if (status != 0) {
      // Tries remaining is kReportAttempts minus the attempts made, so a first-try success logs 3.
      LogPrintf("Report sent after %ums (%d tries remaining)\n", platform::TimeGetTime() - start,
                kReportAttempts - attempts);
    } else {
      LogWrite("Failed to send report\n");
    }
  }
  // Runs even when nothing was posted.
  if (move_start != 0) LogMarkReportStart();
  return status;
}

int PostReportDefault(ServerConfig* config, const char* test_name,
                      const HttpContentCallback& content, const HttpBodyCallback& body, void* user,
                      ReportOptions* options) {
  return PostReport(config, test_name, content, body, user, options, 1);
}

}  // namespace zorvi::engine
