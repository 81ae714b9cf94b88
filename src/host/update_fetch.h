// The self-updater's two requests to the update server, made with the engine's HTTP client:
// the version file, read within a size bound, and the application, streamed to a temporary
// file beside its final name and renamed to "appupdate" only when it is whole.
//
// The application is kept only when the answer is 200, declares its length
// (Content-Length), that length is within the limit, every declared byte arrived and was
// written, and, when the version file named a checksum, its SHA-256 matches. Anything else
// leaves no "appupdate" behind from this attempt (an earlier complete one stays) and no
// temporary file either.
//
// Ownership: the caller's connector opens the connections. Thread safety: one request per
// call, on the calling thread. Failure: reported in the result, never thrown.
#pragma once

#include <cstdint>
#include <string>

#include "engine/net/http_transport.h"
#include "host/version_file.h"

namespace zorvi::host {

inline constexpr size_t kMaxVersionFileBytes = size_t{64} * 1024;
inline constexpr uint64_t kDefaultMaxApplicationBytes = 256ull * 1024 * 1024;
inline constexpr const char* kApplicationFileName = "appupdate";
inline constexpr const char* kApplicationPartName = "appupdate.part";
// Overall time limits (the client also ends an exchange after 30 s without data).
inline constexpr int kVersionFileTimeoutMs = 30000;
inline constexpr int kApplicationTimeoutMs = 30 * 60 * 1000;

struct UpdateServerAddress {
  std::string host;  // without the port
  int port = 80;
};
// "host" or "host:port" (80 by default).
UpdateServerAddress ParseUpdateHost(const std::string& text);

struct VersionFileAnswer {
  int status = 0;  // HTTP status, 0: no answer
  bool too_large = false;
  std::string body;  // for a 2xx answer within the bound
};

VersionFileAnswer FetchVersionFile(const engine::HttpConnector& connector,
                                   const UpdateServerAddress& server, const std::string& path);

enum class DownloadResult {
  kSaved,         // "appupdate" holds the new application
  kCannotCreate,  // the temporary file could not be made (nothing was asked of the server)
  kHttpStatus,    // no answer, or not 200
  kTooLarge,      // declared or sent more than the limit
  kNoLength,      // no Content-Length: a cut download could not be told from a whole one
  kIncomplete,    // fewer bytes than declared arrived
  kWriteError,    // the file could not take every byte, or could not be put in place
  kChecksum,      // the SHA-256 differs from the version file's
};

struct DownloadOutcome {
  DownloadResult result = DownloadResult::kHttpStatus;
  int status = 0;
  int64_t declared = -1;  // Content-Length, -1 when none came
  int64_t received = 0;
  std::string sha256;  // of what arrived, when it arrived whole
};

DownloadOutcome DownloadApplication(const engine::HttpConnector& connector,
                                    const UpdateServerAddress& server, const std::string& path,
                                    const std::string& directory, const ServerVersion& expected,
                                    uint64_t max_bytes);

}  // namespace zorvi::host
