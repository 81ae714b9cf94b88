// Parsers of the test server's configuration and capability answers.
//
// The configuration body is text lines of key=value, matched by case-insensitive prefixes
// ("pkz.download.port=", "voip.maxpps=", "capacity.port=", "video.port=", …); blanks after a
// matched prefix are skipped, unknown keys are ignored, numbers are decimal. A value that is not
// a number, or a port outside 0..65535, leaves its field as it was. Every parse first sets VoIP
// max packets per second to 10000 and last writes the plugins bit set (0 without a "plugins="
// line). A "clientip=" value also becomes the process-wide last client address.
//
// Thread safety: any thread; each call writes only the record it is given (and the atomic last
// client address). Failure: none; the parsers never read outside the text.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/serverconfig/server_config.h"

namespace zorvi::engine {

void ParseServerConfigBody(std::string_view body, ServerConfig* config);

// "acmver=" followed by a hexadecimal number, at the start of any line.
void ParseAcmBody(std::string_view body, ServerConfig* config);

// Bits of a comma-separated plugin list; names compare exactly, unknown ones are ignored.
uint32_t PluginBits(std::string_view list);

// "10.2b" → 10, 2, 'b'; "9" → 9, 0, ' '.
void ParseVersionText(std::string_view text, ServerConfig* config);

}  // namespace zorvi::engine
