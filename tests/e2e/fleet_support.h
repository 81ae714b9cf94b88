// What the fleet tests share: a server's settings on a PostgreSQL store, short test parameters,
// the report-id messages of a test and the admin listener's JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/agent_fixture.h"
#include "testserver/common/server_settings.h"

namespace zorvi::e2e {

// Short runs of each kind (the speed test 400 ms each way, VoIP one line for two seconds, a
// route over a fake network that answers at once).
inline constexpr const char* kQuickSpeed =
    "&testtime=400&rttnumtests1=1&rttnumtests2=1&rttnumtests=1";
inline constexpr const char* kQuickVoip =
    "&lines=1&packetspersecond=50&simulationseconds=2&siptests=RIB&siptype=udp&rttnumtests=1";
inline constexpr const char* kQuickRoute =
    "&pingsperhop=2&pingtimeout=300&nodetimeout=150&nullhop=2";

// An in-process server on free ports with its admin listener, storing in `store` as `name`.
testserver::ServerSettings FleetServerSettings(const std::string& store, const std::string& name);

// "…repid=<id>&gid=<group>…" or "…&repid=<id>": the ids a test's report-id message tells.
struct ReportIdMessage {
  std::string text;
  int64_t report_id = -1;
  int64_t group_id = -1;  // -1 when the message names no group
};

// Sends a test request and collects its report-id messages until `reports` came (or 60 s).
std::vector<ReportIdMessage> RunForReportIds(PageConnection& page, const std::string& params,
                                             int reports, int timeout_ms = 60000);

// GET path on an admin listener on 127.0.0.1, parsed; null when the answer was not 200 JSON.
nlohmann::json AdminJson(uint16_t port, const std::string& path);

}  // namespace zorvi::e2e
