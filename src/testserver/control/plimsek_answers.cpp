/*
 * Builds the plain-text bodies of the test server's small control answers. Each call returns a new
 * string made from ServerSettings or TicketSettings plus values supplied per request.
 * BuildConfigAnswer sends every line through AddLine, and AddNumber and AddPort are wrappers that
 * format the value or drop an unused port. The other builders are single expressions with no
 * shared state, so they can be called in any order.
 */
#include "testserver/control/plimsek_answers.h"

#include <cstdio>

namespace zorvi::testserver {
namespace {

// Key and value are appended back to back with no separator, so each key literal must carry its
// own '='. The line then ends with a bare '\n'.
void AddLine(std::string* text, std::string_view key, std::string_view value) {
  text->append(key);
  text->append(value);
  text->push_back('\n');
}

void AddNumber(std::string* text, std::string_view key, uint64_t value) {
  AddLine(text, key, std::to_string(value));
}

// A port of 0 means the service is not offered, and its whole line is dropped rather than written
// as "=0".
void AddPort(std::string* text, std::string_view key, uint16_t port) {
  if (port != 0) AddNumber(text, key, port);
}

}  // namespace

// What "pkz.xfer" says when the server sets no byte limit: the agent reads a transfer limit of 0
// as "stop at the first step", so "no limit" is announced as more than any test can move (a
// terabyte per session), and time alone ends the transfer.
constexpr uint64_t kUnlimitedTransferAnswer = uint64_t{1} << 40;

std::string BuildConfigAnswer(const ServerSettings& settings, std::string_view client_ip) {
  std::string text;
  AddLine(&text, "pkz.version=", settings.server_version);
  AddLine(&text, "pkz.clientip=", client_ip);
  AddLine(&text, "pkz.plugins=", settings.plugins);
  // With advertise_xfer off the key is absent altogether. A nonzero limit such as 123 is written
  // unchanged.
  if (settings.advertise_xfer) {
    AddNumber(&text, "pkz.xfer=", settings.xfer != 0 ? settings.xfer : kUnlimitedTransferAnswer);
  }
  AddPort(&text, "pkz.download.port=", settings.ports.download);
  AddPort(&text, "pkz.upload.port=", settings.ports.upload);
  AddPort(&text, "voip.port=", settings.ports.voip);
  AddPort(&text, "voip.uploadport=", settings.ports.voip_upload);
  AddPort(&text, "voip.sipport=", settings.ports.sip);
  // Unlike ports, the rate and size limits are always written, even when they are 0.
  AddNumber(&text, "voip.maxpps=", settings.voip_max_pps);
  AddPort(&text, "capacity.port=", settings.ports.capacity);
  AddNumber(&text, "capacity.maxbw=", settings.capacity_max_bandwidth);
  AddNumber(&text, "capacity.maxpps=", settings.capacity_max_pps);
  AddNumber(&text, "capacity.maxxfer=", settings.capacity_max_transfer);
  AddPort(&text, "video.port=", settings.ports.video);
  return text;
}

std::string BuildPasswordAnswer(const ServerSettings& settings) {
  return settings.password;
}

std::string BuildCapsAnswer(const ServerSettings& settings) {
  // An empty body means no acmver line at all, which is different from sending "acmver=0".
  if (!settings.tcp_stats) return "";
  char hex[16];
  // The version is written as lowercase hex with no prefix, so 0x1A2 gives "acmver=1a2\n".
  std::snprintf(hex, sizeof(hex), "%x", settings.acm_version);
  return std::string("acmver=") + hex + "\n";
}

std::string BuildTicketAnswer(const TicketSettings& ticket, uint32_t ticket_number,
                              bool via_proxy) {
  // A refusal ignores both the ticket number and the delay, whatever they are.
  if (ticket.refuse) return "MAX";
  return std::to_string(ticket_number) + "," + std::to_string(ticket.delay_ms) + "," +
         (via_proxy ? "y" : "n");
}

std::string BuildReportAnswer(int64_t report_id, int64_t test_id) {
  return "pkzid=" + std::to_string(report_id) + "&testid=" + std::to_string(test_id);
}

}  // namespace zorvi::testserver
