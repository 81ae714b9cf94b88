#include "agent/file_transfer.h"

#include <functional>

#include "agent/agent_state.h"
#include "agent/page_message.h"
#include "agent/proxy_log.h"
#include "agent/varn_test_instance.h"
#include "base/thread_annotations.h"
#include "engine/net/http_client.h"
#include "engine/serverconfig/server_ticket.h"
#include "platform/agent_log.h"
#include "platform/clock.h"

namespace zorvi::agent {
namespace {

Mutex g_fetcher_mutex;
FileFetcher& Fetcher() REQUIRES(g_fetcher_mutex) {
  static auto* fetcher = new FileFetcher();
  return *fetcher;
}

// One fetch: the whole body of a GET through the engine's HTTP client.
int HttpFetch(const std::string& host, const std::string& path, std::string* body) {
  if (path.find("ticket") != std::string::npos) engine::SetTicketHeld();
  FileFetcher fetcher;
  {
    MutexLock lock(&g_fetcher_mutex);
    fetcher = Fetcher();
  }
  if (fetcher) return fetcher(host, path, body);
  body->clear();
  return engine::HttpGetWith(
      host.c_str(), path.c_str(),
      [body](const char* data, int length, void*, engine::HttpResponse*) {
        body->assign(data, static_cast<size_t>(length));
        return 0;
      },
      nullptr, true, nullptr);
}

bool IsBinary(std::string_view body) {
  for (char c : body) {
    const auto b = static_cast<unsigned char>(c);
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
  const ConnectionRecord record = instance->records().Get(socket_id);
  const std::string path = FilePathOf(request);
  if (path.find("bin") != std::string::npos) SetCurrentCodes("00", "11");
  if (path.find("pkz") != std::string::npos) SetCurrentCodes("00", "12");
  const std::string host = !record.server.empty() ? record.server : saved_server;
  std::string body;
  const int status = HttpFetch(host, path, &body);
  platform::AgentLog("RV for %s is %i\n", path.c_str(), status);
  if (status == 200 && !body.empty()) {
    std::vector<FileChunk> chunks = FileChunkMessages(path, body);
    if (chunks.empty()) {
      instance->SendMessage(socket_id, FileTooLongMessage(path));
      return;
    }
    for (size_t i = 0; i < chunks.size(); ++i) {
      const FileChunk& c = chunks[i];
      if (c.field().find("ticket") != std::string_view::npos) {
        DetectProxy(*instance, socket_id, c.data());
      }
      instance->SendMessage(socket_id, c.message);
      if (i + 1 < chunks.size() && !instance->stopping()) platform::SleepMs(kFileChunkPauseMs);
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
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FilePathOf(std::string_view request) {
  const size_t at = request.find("plimsek/");
  return "/plimsek/" + std::string(at == std::string_view::npos ? request : request.substr(at + 8));
}

std::vector<FileChunk> FileChunkMessages(const std::string& path, std::string_view body) {
  const bool binary = IsBinary(body);
  const std::string title = "msgtype=filedata&filename=" + path +
                            "&format=" + (binary ? "binary" : "string") +
                            "&length=" + std::to_string(body.size());
  platform::AgentLog("Title: %s\n", title.c_str());
  std::vector<FileChunk> messages;
  for (size_t start = 0; start < body.size(); start += kFileChunkBytes) {
    const size_t size = std::min(body.size() - start, kFileChunkBytes);
    const std::string field = title + "&chunkstart=" + std::to_string(start) +
                              "&chunksize=" + std::to_string(size) +
                              "&eof=" + (start + size >= body.size() ? "yes" : "no") + "&data=";
    // Field 2 starts after the chunk field; its offset has three digits.
    if (field.size() + 20 > 999) return {};
    FileChunk c;
    c.message = "%%010100020021020" + PadNumber(static_cast<int64_t>(field.size() + 20), 3);
    c.message += field;
    c.data_offset = c.message.size();
    c.message +=
        binary ? HexEncode(body.substr(start, size)) : std::string(body.substr(start, size));
    messages.push_back(std::move(c));
  }
  return messages;
}

std::string FileFailedMessage(const std::string& path, int status) {
  const std::string name = FileNameOf(path);
  const std::string text =
      name + " failed to resolve (" + std::to_string(status) + "). Click for further help.";
  return "%%010100051001020" + PadNumber(static_cast<int64_t>(text.size() + 20), 3) + text +
         kFileHelpAddress + std::to_string(status) + ";" + name;
}

std::string FileTooLongMessage(const std::string& path) {
  const std::string text = "The file path is too long to be sent. Click for further help.";
  return "%%010100051001020" + PadNumber(static_cast<int64_t>(text.size() + 20), 3) + text +
         kFileHelpAddress + "0;" + FileNameOf(path).substr(0, 200);
}

void StartFileRequest(VarnTestInstance& instance, const ConnectionRecord& record,
                      const std::string& request) {
  VarnTestInstance* self = &instance;
  const std::string server = record.server;
  const int socket_id = record.socket_id;
  if (!instance.StartWorker([self, server, request, socket_id] {
        GetFileThread(self, server, request, socket_id);
      })) {
    platform::AgentLog("StartThread failed\n");
  }
}

}  // namespace zorvi::agent
