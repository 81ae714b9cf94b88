// The error report an engine posts when it cannot run its test at all (the VoIP engine when its
// data session will not start, the DHCP engine when it cannot bind its port).
//
// The body is "plugin=error&src=act&testspecid=0&sid=<new sid>", "&testto=%s" when a server text
// is given, "&error.source=Varnaquil&error.type=%s&error.id=%s&error.code=%u&error.desc=%s
// &detail.console=" (type "GeneralError" for plugin 0, else "Plugin"; the plugin's name; plugin
// index × 65536 + the code's low 16 bits; the description of the code), then the console and
// engine-log sections. It is posted with PostReport under the test name "Error Log".
//
// Thread safety: runs on the calling thread and blocks. Failure: the HTTP status, 0 for none.
#pragma once

#include <cstdint>
#include <string>

#include "engine/serverconfig/server_config.h"

namespace zorvi::engine {

inline constexpr int kErrorPluginPing = 0x1000;

// The plugin's name ("" for the unnamed indices, "-" for unknown ones) and the description of a
// code ("-" for 0 and unknown codes).
const char* ErrorPluginName(int plugin);
const char* ErrorDescription(int plugin, int code);
uint32_t ErrorCodeValue(int plugin, int code);

// The error group that precedes the console sections (without them).
std::string BuildErrorReportHead(int plugin, int code, const char* server_text,
                                 const std::string& sid);

// report_id (may be null) receives the answer's "pkzid", or -1 when the answer held none or no
// answer came; whoever asks for it learns which report tells of the failure.
int PostErrorReport(ServerConfig* config, int plugin, int code, const char* server_text,
                    int32_t* report_id = nullptr);

}  // namespace zorvi::engine
