/*
 * Builds and posts the error report. A table maps plugin numbers to a name and up to five code
 * descriptions, and the lookup functions read it. BuildErrorReportHead turns plugin, code,
 * optional server text and sid into the report's first group. PostErrorReport makes that head once
 * and gives PostReport a content callback that emits it as a one-piece section followed by the
 * console sections, so the measuring and sending walks see the same head.
 */
#include "engine/report/error_report.h"

#include "engine/report/console_section.h"
#include "engine/report/report_header.h"
#include "engine/report/report_post.h"
#include "engine/report/report_section.h"
#include "engine/report/report_text.h"

namespace zorvi::engine {
namespace {

struct PluginRow {
  int plugin;
  const char* name;
  // Entries not listed are null through aggregate initialization, so rows written with {} have no
  // descriptions and voip's ends after code 1.
  const char* descriptions[6];  // by code 1..5 (index 0 unused)
};

// Plugin numbers are sparse (6, 8 to 11 and 13 to 16 have no row), and ping sits far above at
// kErrorPluginPing; lookup is linear and the first matching row wins.
constexpr PluginRow kPlugins[] = {
    {0, "ACT", {}},
    {1, "voip", {nullptr, "VoIP: Could not connect to VoIP port"}},
    {2, "speed", {nullptr, "Speed: Could not connect to speed port"}},
    {3,
     "route",
     {nullptr, nullptr, "Route: DNS lookup failed", "Route: Failed to create raw socket"}},
    {4,
     "video",
     {nullptr, "Video: The test could not be completed - is a firewall blocking the port?",
      "Video: Unable to set up the RTSP connection. Is a firewall or proxy server interfering "
      "with this connection?",
      "Video: Unable to obtain an audio or video channel. Is a firewall or proxy server "
      "interfering with this connection?",
      "Video: Unable to action the PLAY request. Is a firewall or proxy server interfering with "
      "this connection?",
      "Video: Video testing is currently disabled by the server"}},
    {5, "iptv", {}},
    {7,
     "capacity",
     {nullptr, "Capacity: Could not connect to capacity port",
      "Capacity: Testing server bandwidth limit setting has been reached"}},
    {12, "firewall", {}},
    {17,
     "dhcp",
     {nullptr, "DHCP: Failed to bind to DHCP client port. May require admin privileges",
      "DHCP: Failed to bind to DHCP client port. Another program holds it"}},
    {kErrorPluginPing,
     "ping",
     {nullptr, "Ping: DNS lookup failed", "Ping: Failed to create raw socket"}},
};

// Returns null for any number without a row, which the callers turn into "" or "-".
const PluginRow* FindPlugin(int plugin) {
  for (const PluginRow& row : kPlugins) {
    if (row.plugin == plugin) return &row;
  }
  return nullptr;
}

}  // namespace

const char* ErrorPluginName(int plugin) {
  if (const PluginRow* row = FindPlugin(plugin)) return row->name;
  // The indices between the named ones belong to plugins without an error name.
  if (plugin >= 0 && plugin <= 17) return "";
  return "-";
}

const char* ErrorDescription(int plugin, int code) {
  const PluginRow* row = FindPlugin(plugin);
  // The 1..5 check keeps the index inside the six-entry array; code 0, code 6 and any code whose
  // slot is null all give "-".
  if (row == nullptr || code < 1 || code > 5 || row->descriptions[code] == nullptr) return "-";
  return row->descriptions[code];
}

uint32_t ErrorCodeValue(int plugin, int code) {
  // The plugin goes in the high half and the code's low 16 bits in the low half: (1, 1) is 65537,
  // (1, 65537) is also 65537 because the high bits are dropped, and plugin -1 wraps to 4294901761
  // for code 1.
  return static_cast<uint32_t>(plugin) * 65536u + (static_cast<uint32_t>(code) & 0xFFFFu);
}

std::string BuildErrorReportHead(int plugin, int code, const char* server_text,
                                 const std::string& sid) {
  std::string head;
  // The test spec id is always 0 in an error report.
  AppendFormat(&head, "plugin=error&src=act&testspecid=%d&sid=%s", 0, sid.c_str());
  if (server_text != nullptr) AppendFormat(&head, "&testto=%s", server_text);
  // Values are inserted as they are, without URL encoding, so descriptions keep their spaces.
  AppendFormat(&head,
               "&error.source=Varnaquil&error.type=%s&error.id=%s&error.code=%u&error.desc=%s"
               "&detail.console=",
               plugin == 0 ? "GeneralError" : "Plugin", ErrorPluginName(plugin),
               ErrorCodeValue(plugin, code), ErrorDescription(plugin, code));
  return head;
}

int PostErrorReport(ServerConfig* config, int plugin, int code, const char* server_text,
                    int32_t* report_id) {
  // Made once, so that the measuring walk and the sending walk give the same bytes.
  const std::string head = BuildErrorReportHead(plugin, code, server_text, MakeReportSid());
  // The callback only reads head, captured by reference; head outlives every use because
  // PostReport blocks until the request is done.
  HttpContentCallback content = [&head](platform::Stream* stream, void* user) {
    int total = ReportSection(
        stream,
        [&head](int index, std::string* out, void*) {
          // One piece only: index 0 is the head and any other index ends the section.
          if (index != 0) return -1;
          *out += head;
          return static_cast<int>(head.size());
        },
        user);
    return total + WriteConsoleSections(stream, user);
  };
  if (report_id == nullptr) {
    // With no body callback, the server's answer is not parsed.
    return PostReport(config, "Error Log", content, nullptr, nullptr, nullptr, 1);
  }
  *report_id = -1;
  // Serves only as a target for the callback, and its value is discarded; it lives on this frame,
  // which outlasts the blocking post.
  int32_t test_id = -1;
  return PostReport(config, "Error Log", content, ReportAnswerCallback(report_id, &test_id),
                    nullptr, nullptr, 1);
}

}  // namespace zorvi::engine
