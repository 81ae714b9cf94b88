// The exact texts of the test server's small answers: configuration, test password,
// capabilities, ticket and report receipt. Kept in one place so that each is written byte for
// byte once and pinned by golden tests.
//
// Thread safety: pure functions, any thread. Failure: none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "testserver/common/server_settings.h"

namespace zorvi::testserver {

// Configuration answer: one key=value line per setting, each ended by "\n" (a bare line feed,
// so that no reader keeps a '\r' at the end of a port or a plugin name). Ports of services
// that are not offered are left out.
std::string BuildConfigAnswer(const ServerSettings& settings, std::string_view client_ip);

// The test password, as it is (no line end).
std::string BuildPasswordAnswer(const ServerSettings& settings);

// "acmver=<hexadecimal>\n" when TCP statistics are offered; empty otherwise, which tells the
// speed test not to wait for them.
std::string BuildCapsAnswer(const ServerSettings& settings);

// "MAX" when refusing; otherwise "<ticket>,<delay ms>,<proxy>": a running ticket number, the
// milliseconds the test must wait before it starts, and "y" or "n" for whether the request
// reached this server through a proxy (the page reads the third field for that).
std::string BuildTicketAnswer(const TicketSettings& ticket, uint32_t ticket_number, bool via_proxy);

// "pkzid=<report id>&testid=<test id>".
std::string BuildReportAnswer(int64_t report_id, int64_t test_id);

}  // namespace zorvi::testserver
