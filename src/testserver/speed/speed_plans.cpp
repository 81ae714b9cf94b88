/*
 * Turns the settings into the limits of one download or upload. Both plans take their byte limit
 * from SessionByteLimit, so a transfer limit of 0 stays 0 (no limit) and any other gets the
 * allowance added. The download's time limit is twice the longest test.
 */
#include "testserver/speed/speed_plans.h"

namespace zorvi::testserver {

uint64_t SessionByteLimit(const ServerSettings& settings) {
  // For example, xfer 1000000 gives 1262144, and xfer 0 gives 0 rather than the allowance alone.
  return settings.xfer == 0 ? 0 : settings.xfer + kUncountedAllowance;
}

DownloadPlan MakeDownloadPlan(const ServerSettings& settings) {
  DownloadPlan plan;
  plan.byte_limit = SessionByteLimit(settings);
  // The doubling is done in 64 bits.
  plan.time_limit_ms = 2 * static_cast<int64_t>(settings.speed.max_test_ms);
  plan.rate_limit_bps = settings.speed.rate_limit_bps;
  plan.close_after_bytes = settings.speed.close_after_bytes;
  plan.statistics = settings.tcp_stats;
  plan.send_timeout_ms = settings.limits.send_timeout_ms;
  return plan;
}

UploadPlan MakeUploadPlan(const ServerSettings& settings) {
  UploadPlan plan;
  plan.byte_limit = SessionByteLimit(settings);
  plan.max_test_ms = settings.speed.max_test_ms;
  plan.header_timeout_ms = settings.limits.header_timeout_ms;
  plan.close_after_bytes = settings.speed.close_after_bytes;
  plan.statistics = settings.tcp_stats;
  plan.bad_report = settings.speed.bad_upload_report;
  plan.send_timeout_ms = settings.limits.send_timeout_ms;
  return plan;
}

}  // namespace zorvi::testserver
