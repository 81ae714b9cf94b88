// plimsek-server's update paths, for managed agents that look for a newer version of
// themselves:
//   GET /appupdates/<app>/<platform>/version.txt    the version file (text/plain)
//   GET /appupdates/<app>/<platform>/application    the application (application/octet-stream)
// served from a directory laid out the same way (<dir>/<app>/<platform>/version.txt). Only
// these two names are served, never anything else in the directory; hidden names, ".." and
// links that lead out of the directory are refused as the files under /plimsek/ are. Without
// a directory every update path is 404 (the server offers no updates).
//
// For tests of the agent's failure paths the application answer can be cut: it declares the
// file's whole length and ends (the connection closes) after the first cut_after bytes.
//
// Ownership: the router's handler refers to the service, which must outlive the server's
// connections. Thread safety: Serve from any number of connection threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "testserver/files/file_service.h"
#include "testserver/http/http_router.h"

namespace zorvi::testserver {

inline constexpr std::string_view kAppUpdatesPrefix = "/appupdates/";

class AppUpdateService {
 public:
  AppUpdateService(const std::string& directory, uint64_t cut_after);

  void AddRoutes(Router* router);
  HttpResponse Serve(const HttpRequest& request) const;

 private:
  FileService files_;
  uint64_t cut_after_;
};

}  // namespace zorvi::testserver
