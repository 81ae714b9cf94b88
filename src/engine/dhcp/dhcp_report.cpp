// The DHCP report: header (plugin "dhcp", testto "DHCPservers"), the "dhcp." group, the
// "detail." group, then the console and engine-log sections.
#include "engine/dhcp/dhcp_context.h"
#include "engine/net/http_response.h"
#include "engine/report/console_section.h"
#include "engine/report/report_header.h"
#include "engine/report/report_post.h"
#include "engine/report/report_section.h"
#include "engine/report/report_text.h"
#include "engine/serverconfig/server_config_cache.h"

namespace zorvi::engine {
namespace {

constexpr const char* kPlugin = "dhcp";
constexpr const char* kTestTo = "DHCPservers";
constexpr const char* kTestName = "DHCP";

// A section of one piece: the text given.
int OnePiece(const std::string& text, int index, std::string* out) {
  if (index != 0) return -1;
  *out += text;
  return static_cast<int>(text.size());
}

}  // namespace

std::string BuildDhcpReportHead(const DhcpSettings& settings, const DhcpResults& results,
                                int32_t group_id) {
  const char offer = results.offered_ip != 0 ? 'y' : 'n';
  const char* requested = settings.requested_text.c_str();
  const char* received = results.received_text.c_str();
  std::string head;
  BuildReportHeader(&head, nullptr, kPlugin, kTestTo, settings.test_spec_id, group_id,
                    settings.sid.c_str(), settings.proxy);
  AppendFormat(&head, "&dhcp.offer=%c", offer);
  AppendFormat(&head, "&dhcp.optsreq=%s", requested);
  AppendFormat(&head, "&dhcp.optsrecvd=%s", received);
  return head;
}

void PostDhcpReport(DhcpTestContext& t) {
  // The header's "ip=" is the client address the server reports: its configuration is fetched
  // (or found in the cache) first, or a fresh agent would send 0.0.0.0.
  ServerConfig* server = t.settings.report_server.get();
  if (GetServerConfig(server) && server->client_address != 0) {
    SetLastClientAddress(server->client_address);
  }
  // Made once, so that the measuring walk and the sending walk give the same bytes.
  const std::string head = BuildDhcpReportHead(t.settings, t.results, t.results.group_id);
  std::string detail;
  AppendFormat(&detail, "&detail.offer=%c", t.results.offered_ip != 0 ? 'y' : 'n');
  AppendFormat(&detail, "&detail.optsreq=%s", t.settings.requested_text.c_str());
  AppendFormat(&detail, "&detail.optsrecvd=%s", t.results.received_text.c_str());

  HttpContentCallback content = [&head, &detail](platform::Stream* stream, void* user) {
    int total = ReportSection(
        stream, [&head](int index, std::string* out, void*) { return OnePiece(head, index, out); },
        user);
    total += ReportSection(
        stream,
        [&detail](int index, std::string* out, void*) { return OnePiece(detail, index, out); },
        user);
    return total + WriteConsoleSections(stream, user);
  };
  PostReportDefault(t.settings.report_server.get(), kTestName, content,
                    ReportAnswerCallback(&t.results.report_id, &t.results.group_id), nullptr,
                    nullptr);
}

}  // namespace zorvi::engine
