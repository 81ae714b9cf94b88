/*
 * Makes the default sid from the agent identity and appends the report header. Report options,
 * when given, override the spec id, test id and proxy flag, and the connection, test id and extra
 * fields follow only when set.
 */
#include "engine/report/report_header.h"

#include "engine/address.h"
#include "engine/connection_type.h"
#include "engine/engine_config.h"
#include "engine/report/report_text.h"
#include "engine/serverconfig/server_config.h"

namespace zorvi::engine {

std::string MakeReportSid() {
  const std::string site = GetAgentId();
  // For example an id "agent7" with the name "Lab PC" gives "agent7/Lab PC"; an empty id gives the
  // default whatever the name is.
  if (!site.empty()) return site + "/" + GetAgentName();
  return "rta.";
}

int BuildReportHeader(std::string* out, const ReportOptions* options, const char* plugin,
                      const char* server, int32_t test_spec_id, int32_t test_id, const char* sid,
                      int32_t proxy) {
  // out may already hold text; the return counts only what this call appends.
  const size_t before = out->size();
  if (options != nullptr) {
    test_spec_id = options->test_spec_id;
    test_id = options->test_id;
    proxy = options->proxy;
  }
  // Made only when no sid is given, and kept as a named local so that its c_str stays valid
  // through the append.
  const std::string made_sid = sid == nullptr ? MakeReportSid() : std::string();
  AppendFormat(out, "plugin=%s&src=act&ip=%s&pxy=%c&testto=%s&testspecid=%d&sid=%s",
               plugin != nullptr ? plugin : "", IpToText(GetLastClientAddress()).c_str(),
               proxy != 0 ? 'y' : 'n', server != nullptr ? server : "", test_spec_id,
               sid != nullptr ? sid : made_sid.c_str());
  const std::string connection = GetConnectionType();
  if (!connection.empty()) AppendFormat(out, "&connection=%s", connection.c_str());
  // A test id of 0 means none and leaves the field out.
  if (test_id != 0) AppendFormat(out, "&testid=%d", test_id);
  if (options != nullptr) {
    for (const std::string& field : options->extra_fields) AppendFormat(out, "&%s", field.c_str());
  }
  return static_cast<int>(out->size() - before);
}

}  // namespace zorvi::engine
