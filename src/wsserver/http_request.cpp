/*
 * Parses the buffered HTTP request text into lines and request-line parts, looks up header values,
 * and builds the 101 handshake answer. GetHeader matches a name followed by ": " case-sensitively
 * anywhere in a line. RequestOrigin compares header names in any case and trims blanks. The accept
 * value hashes the key together with the fixed GUID.
 */
#include "wsserver/http_request.h"

#include "wsserver/ws_text.h"

namespace zorvi::wsserver {

RequestVerdict ScanRequest(std::string_view buffered, HttpRequest* request) {
  // The session's buffer is a C string: a NUL ends the text that is searched.
  buffered = buffered.substr(0, buffered.find('\0'));
  const size_t end = buffered.find("\r\n\r\n");
  if (end == std::string_view::npos) return RequestVerdict::kIncomplete;
  // end + 4 keeps the closing CRLF pair inside the split, and any bytes after the blank line are
  // left out.
  request->lines = SplitText(buffered.substr(0, end + 4), "\r\n");
  // A buffer that holds only "\r\n\r\n", or one that starts with it ("\r\n\r\nGET ..."), gives no
  // lines and counts as unfinished.
  if (request->lines.empty()) return RequestVerdict::kIncomplete;
  std::vector<std::string> parts = SplitText(request->lines.front(), " ");
  if (parts.size() != 3) return RequestVerdict::kClose;
  request->method = parts[0];
  request->path = parts[1];
  request->version = parts[2];
  if (request->method == "GET") return RequestVerdict::kGet;
  if (request->method == "POST") return RequestVerdict::kPost;
  return RequestVerdict::kClose;
}

std::string GetHeader(const std::vector<std::string>& lines, std::string_view name,
                      bool lower_case) {
  std::string search(name);
  search += ": ";
  for (const std::string& line : lines) {
    if (line.find(search) == std::string::npos) continue;
    // A line that contains the search text is at least as long as it.
    std::string value = line.substr(search.size());
    return lower_case && !value.empty() ? ToLower(value) : value;
  }
  return {};
}

std::string RequestOrigin(const std::vector<std::string>& lines) {
  // Past the request line: a header line is "name: value".
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t colon = line.find(':');
    // Unlike GetHeader, the name is compared in any case and must end exactly at the colon.
    if (colon == std::string::npos || ToLower(line.substr(0, colon)) != "origin") continue;
    const size_t first = line.find_first_not_of(" \t", colon + 1);
    if (first == std::string::npos) return {};
    const size_t last = line.find_last_not_of(" \t");
    return line.substr(first, last - first + 1);
  }
  return {};
}

std::string WebSocketAccept(std::string_view key) {
  std::string keyed(key);
  keyed += kWebSocketGuid;
  const std::string hex = Sha1Hex(keyed);
  std::string digest;
  // Each pair of hex digits becomes one byte, so base64 encodes the raw digest rather than its hex
  // text; an odd last digit would be skipped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    digest += static_cast<char>(HexPairToByte(std::string_view(hex).substr(i, 2)));
  }
  return Base64Encode(digest);
}

bool IsUpgradeRequest(const std::vector<std::string>& lines) {
  return GetHeader(lines, "Upgrade", true) == "websocket";
}

std::string HandshakeResponse(const std::vector<std::string>& lines) {
  const std::string key = GetHeader(lines, "Sec-WebSocket-Key", false);
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         WebSocketAccept(key) + "\r\n\r\n";
}

}  // namespace zorvi::wsserver
