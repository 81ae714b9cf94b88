// The speed test's HTTP paths, for agents that cannot reach the raw data ports (or are told to
// use HTTP):
//
//   GET  /plimsek/data.bin                                    filler as a long body (until the
//        client's "**STOP**", after which come the marker and statistics, as on the raw port)
//   GET  /plimsek/plugin/speed/createupload                   "resultset=<upload id>\n"
//   POST /plimsek/llplugin/speed/uploadtest?uploadid=<id>&to=<ms>   the body is the upload
//   GET  /plimsek/plugin/speed/getupload?uploadid=<id>        "len=N\n", N lines "ms,bytes\n",
//        then with statistics on the statistics text ending "eof="
//
// The agent posts its upload under "llplugin" and asks the other two under "plugin"; exactly
// those paths are served. Unknown ids get 404, a second POST to one id 409, a body beyond the
// transfer limit 413, and createupload 503 when every upload place is taken.
//
// Ownership: the service keeps a copy of the settings and owns the upload registry. Thread
// safety: handlers run on many connection threads at once. Shutdown (before the HTTP server
// stops) wakes reports that wait for an upload to settle. Failure: every answer is an HTTP
// status; nothing throws out of a handler.
#pragma once

#include <string_view>

#include "testserver/common/server_settings.h"
#include "testserver/http/http_router.h"
#include "testserver/speed/upload_registry.h"

namespace zorvi::testserver {

inline constexpr std::string_view kDataPath = "/plimsek/data.bin";
inline constexpr std::string_view kCreateUploadPath = "/plimsek/plugin/speed/createupload";
inline constexpr std::string_view kUploadTestPath = "/plimsek/llplugin/speed/uploadtest";
inline constexpr std::string_view kGetUploadPath = "/plimsek/plugin/speed/getupload";

class SpeedHttpService {
 public:
  explicit SpeedHttpService(const ServerSettings& settings);

  void AddRoutes(Router* router);
  void Shutdown() { uploads_.Shutdown(); }
  UploadRegistry& uploads() { return uploads_; }

 private:
  void DataBin(const HttpRequest& request, HttpExchange& exchange);
  HttpResponse CreateUpload();
  void UploadTest(const HttpRequest& request, HttpExchange& exchange);
  HttpResponse GetUpload(const HttpRequest& request);

  const ServerSettings settings_;
  UploadRegistry uploads_;
};

// The raw value of `key` in a query ("a=1&b=2"); empty when absent.
std::string_view QueryValue(std::string_view query, std::string_view key);

}  // namespace zorvi::testserver
