/*
 * Serves a page's request for a file under the file root. StartFileRequest claims a file-request
 * slot and runs GetFileThread on a worker. The worker checks the path, fetches it over HTTP from
 * the connection's chosen server and sends the body back as a series of chunk messages. A failure
 * reaches the page as a message built by FileFailedMessage. A fetcher set through
 * SetFileFetcherForTesting replaces the network fetch, and it is shared under g_fetcher_mutex.
 */
#include "agent/file_transfer.h"

#include <functional>
#include <optional>

#include "agent/agent_state.h"
#include "agent/file_path_rules.h"
#include "agent/page_message.h"
#include "agent/proxy_log.h"
#include "agent/varn_test_instance.h"
#include "base/thread_annotations.h"
#include "base/utf8.h"
#include "engine/net/address_gate.h"
#include "engine/net/http_client.h"
#include "engine/net/http_text.h"
#include "engine/net/http_transport.h"
#include "engine/serverconfig/server_ticket.h"
#include "platform/agent_log.h"
#include "platform/clock.h"

namespace zorvi::agent {
namespace {

Mutex g_fetcher_mutex;
// Allocated on the heap and never freed, and reached only with g_fetcher_mutex held. An empty
// fetcher means the real HTTP path is taken.
FileFetcher& Fetcher() REQUIRES(g_fetcher_mutex) {
  static auto* fetcher = new FileFetcher();
  return *fetcher;
}

// One fetch: the whole body of a GET through the engine's HTTP client.
int HttpFetch(const std::string& host, const std::string& path, std::string* body) {
  // This runs before the fetcher check, so a path containing "ticket" calls SetTicketHeld even
  // when a test fetcher answers.
  if (path.find("ticket") != std::string::npos) engine::SetTicketHeld();
  FileFetcher fetcher;
  {
    MutexLock lock(&g_fetcher_mutex);
    // The fetcher is copied under the lock and called after the lock is released, so a slow fetch
    // does not block other fetches or SetFileFetcherForTesting.
    fetcher = Fetcher();
  }
  if (fetcher) return fetcher(host, path, body);
  body->clear();
  const engine::HostText server = engine::SplitHostText(host, engine::kHttpDefaultPort);
  // The chosen server's files only: a redirect elsewhere, or out of the file root, keeps its
  // 3xx as the answer (and the page its failure message).
  auto same_server = [&server, &path](const std::string& next_host, const std::string& next_path) {
    if (FileRedirectAllowed(server.host, server.port, next_host, next_path)) return true;
    platform::AgentWarning("File request %s: redirect to %s/%s refused\n",
                           ToValidUtf8(path).c_str(), ToValidUtf8(next_host).c_str(),
                           ToValidUtf8(next_path).c_str());
    return false;
  };
  return engine::HttpGetExVia(
      engine::SocketConnector(), server.host.c_str(), server.port, path.c_str(),
      [body](const char* data, int length, void*, engine::HttpResponse*) {
        body->assign(data, static_cast<size_t>(length));
        return 0;
      },
      nullptr, true, nullptr, 0, same_server);
}

void LogTitle(const std::string& path, std::string_view body, bool binary) {
  platform::AgentLog("Title: msgtype=filedata&filename=%s&format=%s&length=%zu\n", path.c_str(),
                     binary ? "binary" : "string", body.size());
}

bool IsBinary(std::string_view body) {
  for (char c : body) {
    const auto b = static_cast<unsigned char>(c);
    // A single NUL or any byte of 0x80 or above makes the whole body binary, so non-ASCII UTF-8
    // text is also sent hex-encoded.
    if (b == 0 || b >= 0x80) return true;
  }
  return false;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

void GetFileThread(VarnTestInstance* instance, const std::string& saved_server,
                   const std::string& request, int socket_id) {
  if (socket_id < 0) {
    platform::AgentLog("GetFileThread without Websocket session\n");
    return;
  }
  // Every address the request leads to meets the page's rule (page_reach.h).
  const engine::ScopedAddressGate page_gate(instance->GateOf(socket_id));
  // Find, not Get: a connection that has closed meanwhile must not get a record again.
  const ConnectionRecord record =
      instance->records().Find(socket_id).value_or(ConnectionRecord{"", 0, socket_id, 0});
  const std::string path = FilePathOf(request);
  // The check runs on the path as FilePathOf rebuilt it, which is the path that is fetched. A
  // refusal answers with kFileRefusedStatus, and no fetch is made.
  if (!StaysUnderFileRoot(path)) {
    platform::AgentWarning("File request refused: %s leaves %s\n", ToValidUtf8(path).c_str(),
                           std::string(kFileRoot).c_str());
    instance->SendMessage(socket_id, FileFailedMessage(path, kFileRefusedStatus));
    return;
  }
  if (path.find("bin") != std::string::npos) SetCurrentCodes("00", "11");
  if (path.find("pkz") != std::string::npos) SetCurrentCodes("00", "12");
  // The server is empty when none was selected, or when the record had gone and the fallback
  // record was used; in both cases the caller's saved server is used.
  const std::string host = !record.server.empty() ? record.server : saved_server;
  std::string body;
  const int status = HttpFetch(host, path, &body);
  platform::AgentLog("RV for %s is %i\n", path.c_str(), status);
  // Only a non-empty 200 body is sent. A 403 or an empty 200 ends without any message, and every
  // other status gets a failed message.
  if (status == 200 && !body.empty()) {
    // One chunk message at a time: the request holds the body and the chunk being sent, never
    // all of them at once (in hexadecimal a chunk is twice its bytes).
    const bool binary = IsBinary(body);
    LogTitle(path, body, binary);
    // Division rounded up: a body two and a half chunk sizes long makes three chunks, the last one
    // half full.
    const size_t chunks = (body.size() + kFileChunkBytes - 1) / kFileChunkBytes;
    for (size_t i = 0; i < chunks; ++i) {
      const std::optional<FileChunk> c = FileChunkMessage(path, body, i * kFileChunkBytes, binary);
      if (!c) {
        // Chunks already sent stay sent; a single too-long message ends the transfer.
        instance->SendMessage(socket_id, FileTooLongMessage(path));
        return;
      }
      // A chunk whose field text contains "ticket" also has its data passed to DetectProxy before
      // it is sent.
      if (c->field().find("ticket") != std::string_view::npos) {
        DetectProxy(*instance, socket_id, c->data());
      }
      instance->SendMessage(socket_id, c->message);
      // Checked after every send, so once the instance is stopping no further chunk goes out and
      // the pause is skipped.
      if (instance->stopping()) return;
      if (i + 1 < chunks) platform::SleepMs(kFileChunkPauseMs);
    }
    return;
  }
  if (status == 403) return;
  if (status == 200) return;  // an empty body
  platform::AgentLog("\nRV Code ELSE %i", status);
  platform::AgentLog("In else");
  instance->SendMessage(socket_id, FileFailedMessage(path, status));
}

}  // namespace

void SetFileFetcherForTesting(FileFetcher fetcher) {
  MutexLock lock(&g_fetcher_mutex);
  Fetcher() = std::move(fetcher);
}

std::string FileNameOf(std::string_view path) {
  // Returns everything after the last '/': "/plimsek/x/a.txt" gives "a.txt", and a path with no
  // '/' is returned whole.
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FilePathOf(std::string_view request) {
  // The first "plimsek/" is dropped along with everything before it (8 is its length), so
  // "x/plimsek/a.txt" and "a.txt" both give "/plimsek/a.txt".
  const size_t at = request.find("plimsek/");
  return "/plimsek/" + std::string(at == std::string_view::npos ? request : request.substr(at + 8));
}

std::optional<FileChunk> FileChunkMessage(const std::string& path, std::string_view body,
                                          size_t start, bool binary) {
  const size_t size = std::min(body.size() - start, kFileChunkBytes);
  const std::string field =
      "msgtype=filedata&filename=" + path + "&format=" + (binary ? "binary" : "string") +
      "&length=" + std::to_string(body.size()) + "&chunkstart=" + std::to_string(start) +
      "&chunksize=" + std::to_string(size) +
      "&eof=" + (start + size >= body.size() ? "yes" : "no") + "&data=";
  // Field 2 starts after the chunk field; its offset has three digits.
  if (field.size() + 20 > 999) return std::nullopt;
  FileChunk c;
  // The 17 fixed characters plus a three-digit number make 20, so field.size() + 20 is where the
  // data begins and equals data_offset. For "/plimsek/a.txt" with a 5-byte text body, the field is
  // 102 characters and the number is 122.
  c.message = "%%010100020021020" + PadNumber(static_cast<int64_t>(field.size() + 20), 3);
  c.message += field;
  c.data_offset = c.message.size();
  // Binary data is hex-encoded, so its part is twice the chunk's byte count, while the length,
  // chunkstart and chunksize fields count raw bytes.
  c.message += binary ? HexEncode(body.substr(start, size)) : std::string(body.substr(start, size));
  return c;
}

// Starts are 0, kFileChunkBytes, twice that and so on. A single chunk that cannot be built makes
// the whole result empty.
std::vector<FileChunk> FileChunkMessages(const std::string& path, std::string_view body) {
  const bool binary = IsBinary(body);
  LogTitle(path, body, binary);
  std::vector<FileChunk> messages;
  for (size_t start = 0; start < body.size(); start += kFileChunkBytes) {
    std::optional<FileChunk> c = FileChunkMessage(path, body, start, binary);
    if (!c) return {};
    messages.push_back(std::move(*c));
  }
  return messages;
}

std::string FileFailedMessage(const std::string& path, int status) {
  // Cut as in FileTooLongMessage, so that the offset of field 2 keeps its three digits.
  const std::string name = FileNameOf(path).substr(0, kFileNameShown);
  // The offset points just past this text, where the help address, status and name begin.
  const std::string text =
      name + " failed to resolve (" + std::to_string(status) + "). Click for further help.";
  return "%%010100051001020" + PadNumber(static_cast<int64_t>(text.size() + 20), 3) + text +
         kFileHelpAddress + std::to_string(status) + ";" + name;
}

std::string FileTooLongMessage(const std::string& path) {
  const std::string text = "The file path is too long to be sent. Click for further help.";
  return "%%010100051001020" + PadNumber(static_cast<int64_t>(text.size() + 20), 3) + text +
         kFileHelpAddress + "0;" + FileNameOf(path).substr(0, kFileNameShown);
}

void StartFileRequest(VarnTestInstance& instance, const ConnectionRecord& record,
                      const std::string& request) {
  VarnTestInstance* self = &instance;
  const std::string server = record.server;
  const int socket_id = record.socket_id;
  // When no slot is free, the request is answered at once with kFileBusyStatus and is not queued.
  if (!instance.TryBeginFileRequest()) {
    platform::AgentLog("File request refused: %zu running\n", VarnTestInstance::kMaxFileRequests);
    instance.SendMessage(socket_id, FileFailedMessage(FilePathOf(request), kFileBusyStatus));
    return;
  }
  if (!instance.StartWorker([self, server, request, socket_id] {
        GetFileThread(self, server, request, socket_id);
        // The slot is released only after GetFileThread returns, whichever way it returns.
        self->EndFileRequest();
      })) {
    // The worker never ran, so the slot it would have released is given back here.
    instance.EndFileRequest();
    platform::AgentLog("StartThread failed\n");
    instance.SendMessage(socket_id, FileFailedMessage(FilePathOf(request), kFileBusyStatus));
  }
}

}  // namespace zorvi::agent
