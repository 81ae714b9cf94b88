/*
 * Reads the log server from the environment, sets a page connection's proxy flag from the server's
 * comma-separated ticket answer, and copies routed messages to the log server. DetectProxy stores
 * its result in the instance's records, while UploadLogMessage sends one GET whose path
 * LogUploadPath builds and whose answer goes to a callback that ignores its arguments and returns
 * 0.
 */
#include "agent/proxy_log.h"

#include <cstdlib>

#include "agent/varn_test_instance.h"
#include "engine/net/http_client.h"
#include "engine/text_util.h"
#include "platform/agent_log.h"

namespace zorvi::agent {

std::string ConfiguredLogServer() {
  const char* env = std::getenv("ZORVI_LOG_SERVER");
  // An unset variable gives an empty string.
  return env != nullptr ? env : "";
}

// Splits on every comma and keeps empty pieces: "T,5,n" gives flag 0, "T,5" gives flag 0 with the
// out-of-range log, and "T,5,y" or "T,5," gives flag 1.
void DetectProxy(VarnTestInstance& instance, int socket_id, std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    pieces.push_back(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  uint8_t flag = 0;
  if (pieces.size() < 3) {
    platform::AgentLog("Caught OOR Error, proxy set to no\n");
  } else if (pieces[2] == "n") {
    platform::AgentLog("proxy set to no\n");
  } else {
    platform::AgentLog("proxy set to yes\n");
    flag = 1;
  }
  instance.records().SetProxyFlag(socket_id, flag);
}

std::string LogUploadPath(std::string_view routed_text) {
  // Messages go into the request line: encoded, so that blanks and line ends in them cannot
  // break the request.
  std::string encoded;
  // Text containing ".bin" anywhere is replaced whole by "Bin File Sent" before encoding.
  engine::UrlEncode(&encoded, routed_text.find(".bin") != std::string_view::npos
                                  ? std::string_view("Bin File Sent")
                                  : routed_text);
  return "/plimsek/zorvilog?" + encoded;
}

void UploadLogMessage(const std::string& log_server, std::string_view routed_text) {
  const std::string path = LogUploadPath(routed_text);
  engine::HttpGetWith(
      log_server.c_str(), path.c_str(),
      [](const char*, int, void*, engine::HttpResponse*) { return 0; }, nullptr, true, nullptr);
}

}  // namespace zorvi::agent
