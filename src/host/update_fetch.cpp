/*
 * Fetches the updater's version file into memory and streams the application into a temporary
 * file, hashing each written piece with SHA-256. Both requests go through HttpGetExVia with a body
 * callback that fills local state. The callback can end the exchange early by marking the response
 * complete. After the request, DownloadApplication picks one result in a fixed order of checks,
 * then syncs and renames the file into place. Any result other than kSaved deletes the temporary
 * file.
 */
#include "host/update_fetch.h"

#include <openssl/evp.h>

#include <memory>

#include "engine/net/http_text.h"
#include "platform/file_output.h"
#include "platform/unique_fd.h"

namespace zorvi::host {
namespace {

// Every status from 200 to 299 inclusive counts.
bool Is2xx(int status) {
  return status >= 200 && status <= 299;
}

// Ends the exchange after this piece: the client stops reading once the response is complete.
void StopReading(engine::HttpResponse* response) {
  // Marking the response complete is how a callback ends the transfer early; the callbacks return
  // 0 either way.
  response->flags |= engine::kHttpResponseComplete;
}

struct Sha256 {
  // When the context cannot be made, Add ignores data and Hex returns an empty string, so a
  // checksum named by the version file cannot match.
  Sha256() : context(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (context) EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  }
  void Add(const char* data, size_t length) {
    if (context) EVP_DigestUpdate(context.get(), data, length);
  }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      // Each byte becomes two lowercase digits, high nibble first: 0xA5 gives "a5".
      hex += kDigits[digest[i] >> 4];
      hex += kDigits[digest[i] & 15];
    }
    return hex;
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context;
};

// What the body callback of a download has seen.
struct DownloadState {
  platform::UniqueFd file;
  uint64_t max_bytes = 0;
  // Once set, every later piece is dropped without being written.
  bool refused = false;  // not 200, no length or too large: nothing is written
  bool too_large = false;
  bool no_length = false;
  bool write_failed = false;
  int64_t received = 0;
  Sha256 sha;
};

}  // namespace

UpdateServerAddress ParseUpdateHost(const std::string& text) {
  // 80 is the port used when the text names none.
  const engine::HostText split = engine::SplitHostText(text, 80);
  return {split.host, split.port};
}

VersionFileAnswer FetchVersionFile(const engine::HttpConnector& connector,
                                   const UpdateServerAddress& server, const std::string& path) {
  VersionFileAnswer answer;
  auto body = [&answer](const char* data, int length, void*, engine::HttpResponse* response) {
    // A non-2xx body is never kept, and once the bound is exceeded later pieces are ignored.
    if (!Is2xx(response->status) || answer.too_large) return 0;
    const auto size = static_cast<size_t>(length);
    // A version file is a few lines: a huge, binary or endless one is read no further.
    if ((response->has_content_length &&
         static_cast<size_t>(response->content_length) > kMaxVersionFileBytes) ||
        answer.body.size() + size > kMaxVersionFileBytes) {
      answer.too_large = true;
      // The partial text is discarded so none of it is returned as the body.
      answer.body.clear();
      StopReading(response);
      return 0;
    }
    answer.body.append(data, size);
    return 0;
  };
  answer.status = engine::HttpGetExVia(connector, server.host.c_str(), server.port, path.c_str(),
                                       body, nullptr, false, nullptr, kVersionFileTimeoutMs);
  // A non-2xx answer leaves the body empty, whatever the callback stored.
  if (!Is2xx(answer.status)) answer.body.clear();
  return answer;
}

DownloadOutcome DownloadApplication(const engine::HttpConnector& connector,
                                    const UpdateServerAddress& server, const std::string& path,
                                    const std::string& directory, const ServerVersion& expected,
                                    uint64_t max_bytes) {
  DownloadOutcome outcome;
  // The download goes to its own name beside the final one, so an unfinished file never sits under
  // "appupdate".
  const std::string part = directory + "/" + kApplicationPartName;
  const std::string final_path = directory + "/" + kApplicationFileName;
  DownloadState state;
  state.max_bytes = max_bytes;
  state.file = platform::CreateFileForWriting(part);
  // This fails before any request is sent.
  if (!state.file.valid()) {
    outcome.result = DownloadResult::kCannotCreate;
    return outcome;
  }
  auto body = [&state](const char* data, int length, void*, engine::HttpResponse* response) {
    if (state.refused || state.write_failed) return 0;
    // The checks run on the first piece; a refusal then holds for the rest of the response.
    if (response->status != 200) {
      state.refused = true;
    } else if (!response->has_content_length) {
      state.refused = state.no_length = true;
    } else if (static_cast<uint64_t>(response->content_length) > state.max_bytes) {
      state.refused = state.too_large = true;
    }
    if (state.refused) {
      StopReading(response);
      return 0;
    }
    // Bytes are written before they are hashed, so the hash and the count cover only what reached
    // the file.
    if (!platform::WriteFileBytes(state.file.get(), data, static_cast<size_t>(length))) {
      state.write_failed = true;
      StopReading(response);
      return 0;
    }
    state.sha.Add(data, static_cast<size_t>(length));
    state.received += length;
    return 0;
  };
  engine::HttpResponse response;
  outcome.status = engine::HttpGetExVia(connector, server.host.c_str(), server.port, path.c_str(),
                                        body, nullptr, false, &response, kApplicationTimeoutMs);
  outcome.received = state.received;
  if (response.has_content_length) outcome.declared = response.content_length;

  // The first matching check decides. A 200 declaring more than max_bytes is kTooLarge even though
  // nothing was written, and kIncomplete is reached only after size, length and write errors are
  // ruled out.
  if (outcome.status != 200) {
    outcome.result = DownloadResult::kHttpStatus;
  } else if (state.too_large || (response.has_content_length &&
                                 static_cast<uint64_t>(response.content_length) > max_bytes)) {
    outcome.result = DownloadResult::kTooLarge;
  } else if (state.no_length || !response.has_content_length) {
    outcome.result = DownloadResult::kNoLength;
  } else if (state.write_failed) {
    outcome.result = DownloadResult::kWriteError;
  } else if (state.received != outcome.declared) {
    outcome.result = DownloadResult::kIncomplete;
  } else {
    outcome.sha256 = state.sha.Hex();
    // A checksum the version file named but left empty counts as a mismatch.
    if (expected.has_sha256 && (expected.sha256.empty() || expected.sha256 != outcome.sha256)) {
      outcome.result = DownloadResult::kChecksum;
    } else if (!platform::SyncFile(state.file.get()) || !platform::ReplaceFile(part, final_path)) {
      outcome.result = DownloadResult::kWriteError;
    } else {
      outcome.result = DownloadResult::kSaved;
    }
  }
  // The descriptor is closed before the temporary file may be removed.
  state.file.Reset();
  // Only the temporary file is removed; an earlier complete "appupdate" is left as it was.
  if (outcome.result != DownloadResult::kSaved) platform::RemoveFile(part);
  return outcome;
}

}  // namespace zorvi::host
