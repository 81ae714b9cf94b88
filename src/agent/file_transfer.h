// Page file transfer: a page asks the agent to fetch a file from its test server (page type
// 11) and gets the body back in chunks of at most 5000000 bytes (code 200, type 21), as text or,
// when a byte is 0 or above 0x7F, as upper-case hexadecimal; a failure comes back as code 510.
// A fetched ticket marks the ticket as held for the engine, and its answer tells whether the
// page's traffic passes a proxy.
//
// Ownership: each request runs on a worker thread of the instance, which joins it.
// Thread safety: StartFileRequest may be called from any connection thread.
// The request stays on the page's chosen server and under "/plimsek/" (file_path_rules.h): a
// path whose dot segments leave it is refused with 510 (status kFileRefusedStatus) before
// anything is fetched, a redirect to another server or out of it is not followed (510 with the
// redirect's status), and every connection meets the page's address rule (page_reach.h).
// Failure: no answer or an error status → 510; 403 or an empty body → nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/connection_records.h"

namespace zorvi::agent {

class VarnTestInstance;

inline constexpr size_t kFileChunkBytes = 5000000;
inline constexpr uint32_t kFileChunkPauseMs = 100;
// The status a file request gets when kMaxFileRequests run already (or no thread starts).
inline constexpr int kFileBusyStatus = 503;
// The status a file request gets when its path leaves "/plimsek/".
inline constexpr int kFileRefusedStatus = 400;
// Failure messages show at most this much of a file name (their field offset has 3 digits).
inline constexpr size_t kFileNameShown = 200;
// The maker's help page for a failed file; the file name and status follow "file=".
inline constexpr const char* kFileHelpAddress = "https://support.zorvi.app/agent/file-help?file=";

// Type 11: starts the file thread for the record's connection.
void StartFileRequest(VarnTestInstance& instance, const ConnectionRecord& record,
                      const std::string& request);

// The text after the last '/', or the whole text.
std::string FileNameOf(std::string_view path);
// "/plimsek/" + the request after its first "plimsek/", or + the whole request.
std::string FilePathOf(std::string_view request);
// One chunk message and where its data (field 2) begins in it.
struct FileChunk {
  std::string message;
  size_t data_offset = 0;
  std::string_view data() const { return std::string_view(message).substr(data_offset); }
  std::string_view field() const { return std::string_view(message).substr(20, data_offset - 20); }
};

// The message of the chunk that begins at byte start of body (binary: the body holds a byte 0
// or above 0x7F, so chunks go as hexadecimal); nullopt when the chunk field cannot be addressed
// with a three-digit offset (see FileTooLongMessage).
std::optional<FileChunk> FileChunkMessage(const std::string& path, std::string_view body,
                                          size_t start, bool binary);
// Every chunk message of a body, in order; empty as above.
std::vector<FileChunk> FileChunkMessages(const std::string& path, std::string_view body);
// The 510 message for a status.
std::string FileFailedMessage(const std::string& path, int status);
// The 510 message for a path too long to be sent in chunks.
std::string FileTooLongMessage(const std::string& path);

// The fetch itself (the whole body); tests may replace it to serve bodies from memory.
using FileFetcher =
    std::function<int(const std::string& host, const std::string& path, std::string* body)>;
void SetFileFetcherForTesting(FileFetcher fetcher);

}  // namespace zorvi::agent
