/*
 * Builds the settings fleet tests start servers with, and reads agent messages: RunForReportIds
 * sends a test request, keeps each message IsReportIdMessage accepts, parses its ids with
 * NumberAfter, and stops once the wanted count arrives or the wait ends.
 */
#include "tests/e2e/fleet_support.h"

#include "testing/testserver/test_client.h"

namespace zorvi::e2e {
namespace {

bool IsReportIdMessage(const std::string& m) {
  // The size check keeps compare from reading past the end: sixteen characters from index 4 need
  // at least 20.
  return m.size() >= 20 && m.rfind("%%0", 0) == 0 && m.compare(4, 16, "0100012001020000") == 0;
}

int64_t NumberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  size_t end = at + key.size();
  // One leading minus is taken, so "repid=-1&gid=7" gives -1 and "repid=42" gives 42; a key with
  // no digits after it also gives -1.
  if (end < text.size() && text[end] == '-') ++end;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  const std::string digits = text.substr(at + key.size(), end - at - key.size());
  return digits.empty() || digits == "-" ? -1 : std::stoll(digits);
}

}  // namespace

testserver::ServerSettings FleetServerSettings(const std::string& store, const std::string& name) {
  testserver::ServerSettings s;
  s.port = 0;
  s.quiet = true;
  s.database = store;
  s.server_name = name;
  s.admin.listen = 0;
  s.speed.download_listen = 0;
  s.speed.upload_listen = 0;
  return s;
}

std::vector<ReportIdMessage> RunForReportIds(PageConnection& page, const std::string& params,
                                             int reports, int timeout_ms) {
  page.SendRequest(12, 0, params);
  std::vector<ReportIdMessage> found;
  page.Until(
      [&](const std::string& m) {
        if (!IsReportIdMessage(m)) return false;
        ReportIdMessage r;
        r.text = m;
        r.report_id = NumberAfter(m, "repid=");
        // Without "&gid=" the group stays -1.
        if (m.find("&gid=") != std::string::npos) r.group_id = NumberAfter(m, "&gid=");
        found.push_back(r);
        // If the timeout ends the wait first, fewer than `reports` messages come back.
        return static_cast<int>(found.size()) == reports;
      },
      timeout_ms);
  return found;
}

nlohmann::json AdminJson(uint16_t port, const std::string& path) {
  using testserver::testing::EngineGet;
  using testserver::testing::Exchange;
  const testserver::testing::RawResponse r = Exchange(port, EngineGet("127.0.0.1", path));
  // Any status but 200 gives null.
  if (r.status != 200) return nullptr;
  return nlohmann::json::parse(r.body, nullptr, false);
}

}  // namespace zorvi::e2e
